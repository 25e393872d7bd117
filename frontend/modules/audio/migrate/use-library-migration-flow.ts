// The library migration wizard's state: the exported library chosen, parsed by the audio engine,
// matched to files on disk under the media folders, planned, and handed to the convert wizard. The
// audio module shell holds one for all audio pages; nothing of it is saved.
import { useCallback, useRef, useState } from "react";
import { isDesktopRuntime } from "../../../host/core";
import { toUserErrorMessage } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { openPathDialog } from "../../../services/native";
import { useAudioEngine, type AudioSends } from "../audio-engine";
import type { LibraryMatchResult, MigrationPlan } from "../answers";
import { matchedFiles, saveMigrationSession, type LibraryModel } from "./session";

export type MigrationStep = "import" | "match" | "report";

/** The engine commands the wizard sends. */
export type LibraryMigrationClient = AudioSends<"parseLibraryExport" | "matchLibraryTracks" | "planLibraryMigration">;

export const CONVERT_ROUTE = "/audio/convert";

export function useLibraryMigrationFlow() {
  const t = useT();
  const { client: rawClient } = useAudioEngine("convert");
  const desktop = isDesktopRuntime();
  const client: LibraryMigrationClient | null = desktop ? rawClient : null;
  const [step, setStep] = useState<MigrationStep>("import");
  const [exportPath, setExportPath] = useState("");
  const [mediaRoots, setMediaRoots] = useState<string[]>([]);
  const [model, setModel] = useState<LibraryModel | null>(null);
  const [matchResult, setMatchResult] = useState<LibraryMatchResult | null>(null);
  const [planResult, setPlanResult] = useState<MigrationPlan | null>(null);
  const [outputFormat, setOutputFormat] = useState("mp3");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The operations read the newest values (a drop and a click may come within one frame).
  const live = useRef({ exportPath, mediaRoots, model, matchResult, outputFormat, busy });
  live.current = { exportPath, mediaRoots, model, matchResult, outputFormat, busy };

  const pickExportFile = useCallback(async () => {
    if (!desktop) return setError(t("audio.migrate.desktopOnly"));
    try {
      const chosen = await openPathDialog({
        memoryKey: "audio.migrate-library.export-file",
        title: t("audio.migrate.exportDialogTitle"),
        filters: [{ name: t("audio.migrate.exportFilter"), extensions: ["xml"] }],
      });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (path) {
        setExportPath(path);
        setError(null);
      }
    } catch (e) {
      setError(toUserErrorMessage(e, "migrate-import"));
    }
  }, [desktop, t]);

  const acceptExportPath = useCallback(
    (path: string) => {
      const trimmed = path.trim();
      if (!trimmed || !trimmed.toLowerCase().endsWith(".xml")) return setError(t("audio.migrate.dropXml"));
      setExportPath(trimmed);
      setError(null);
    },
    [t],
  );

  const pickMediaRoot = useCallback(async () => {
    if (!desktop) return setError(t("audio.migrate.desktopOnly"));
    try {
      const chosen = await openPathDialog({ memoryKey: "audio.migrate-library.media-root", title: t("audio.migrate.rootDialogTitle"), directory: true });
      const folder = Array.isArray(chosen) ? chosen[0] : chosen;
      if (folder) setMediaRoots((roots) => (roots.includes(folder) ? roots : [...roots, folder]));
    } catch (e) {
      setError(toUserErrorMessage(e, "migrate-root"));
    }
  }, [desktop, t]);

  const parseExport = useCallback(async () => {
    const path = live.current.exportPath.trim();
    if (!client || !path) return setError(t("audio.migrate.chooseFirst"));
    setBusy(true);
    setError(null);
    try {
      const answer = (await client.parseLibraryExport({ exportFilePath: path })) as { model?: LibraryModel };
      setModel(answer.model ?? null);
      setMatchResult(null);
      setPlanResult(null);
      setStep("match");
    } catch (e) {
      setError(toUserErrorMessage(e, "migrate-parse"));
    } finally {
      setBusy(false);
    }
  }, [client, t]);

  const runMatch = useCallback(async () => {
    const { model: current, mediaRoots: roots, outputFormat: format } = live.current;
    if (!client || !current) return;
    setBusy(true);
    setError(null);
    try {
      const matched = (await client.matchLibraryTracks({ model: current, mediaRoots: roots })) as LibraryMatchResult;
      setMatchResult(matched);
      const plan = (await client.planLibraryMigration({ matches: matched.matches, outputFormat: format })) as MigrationPlan;
      setPlanResult(plan);
      setStep("report");
    } catch (e) {
      setError(toUserErrorMessage(e, "migrate-match"));
    } finally {
      setBusy(false);
    }
  }, [client]);

  const sendMatchedToConvert = useCallback(
    (navigate?: (path: string) => void) => {
      const { model: current, matchResult: matched, outputFormat: format } = live.current;
      if (matchedFiles(matched?.matches ?? []).length === 0) return setError(t("audio.migrate.noMatched"));
      if (!current || !matched) return setError(t("audio.migrate.runMatchFirst"));
      saveMigrationSession({ model: current, matches: matched.matches, outputFormat: format });
      setError(null);
      navigate?.(CONVERT_ROUTE);
    },
    [t],
  );

  return {
    step, setStep, exportPath, mediaRoots, model, matchResult, planResult, outputFormat, setOutputFormat, busy, error,
    isDesktopRuntime: desktop, pickExportFile, acceptExportPath, pickMediaRoot, parseExport, runMatch, sendMatchedToConvert,
  };
}

export type LibraryMigrationFlow = ReturnType<typeof useLibraryMigrationFlow>;
