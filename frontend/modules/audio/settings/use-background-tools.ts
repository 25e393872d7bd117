// What the "Background tools" card does: the engine's report of the tools it finds, the installed
// soundfonts, and installing a tool from the downloads folder or by download.
import { useCallback, useEffect, useState } from "react";
import { DESKTOP_ONLY_MESSAGE, toUserErrorMessage } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { openExternalUrl } from "../../../services/native";
import { useAudioEngine } from "../audio-engine";
import { readPreflightReport, type PreflightReport } from "./tool-help";

type ReportState = { status: "idle" | "loading" | "ready" | "error"; data: PreflightReport | null; error: string | null };
export type InstallState = { status: "installing" | "success" | "error"; message: string };
type SoundfontSummary = { count: number; dir: string };

const listLength = (v: unknown) => (Array.isArray(v) ? v.length : 0);

export function useBackgroundTools() {
  const t = useT();
  const { client, isDesktop } = useAudioEngine();
  const [report, setReport] = useState<ReportState>({ status: "idle", data: null, error: null });
  const [installs, setInstalls] = useState<Record<string, InstallState>>({});
  const [soundfonts, setSoundfonts] = useState<SoundfontSummary | null>(null);
  const setInstall = (tool: string, state: InstallState) => setInstalls((m) => ({ ...m, [tool]: state }));

  const runPreflight = useCallback(async () => {
    if (!client) {
      setReport({ status: "error", data: null, error: DESKTOP_ONLY_MESSAGE });
      return;
    }
    setReport((r) => ({ ...r, status: "loading", error: null }));
    try {
      const answer: unknown = await client.preflight({ includeOptional: true });
      setReport({ status: "ready", data: readPreflightReport(answer), error: null });
    } catch (error) {
      setReport({ status: "error", data: null, error: toUserErrorMessage(error, "audio-settings-preflight") });
    }
  }, [client]);

  const refreshSoundfonts = useCallback(async () => {
    if (!client) return;
    try {
      const answer = await client.listSoundfonts({});
      setSoundfonts({ count: listLength(answer?.bundled) + listLength(answer?.user), dir: typeof answer?.userSoundfontsDir === "string" ? answer.userSoundfontsDir : "" });
    } catch {
      setSoundfonts(null);
    }
  }, [client]);

  useEffect(() => {
    if (!isDesktop || !client) return;
    void runPreflight();
    void refreshSoundfonts();
  }, [isDesktop, client, runPreflight, refreshSoundfonts]);

  const installFromDownloads = async (tool: string) => {
    if (!client) {
      setInstall(tool, { status: "error", message: DESKTOP_ONLY_MESSAGE });
      return;
    }
    setInstall(tool, { status: "installing", message: t("audio.tools.checkingDownloads") });
    try {
      const answer = await client.installToolFromDownloads({ tool });
      if (answer?.preflight) setReport({ status: "ready", data: readPreflightReport(answer.preflight), error: null });
      if (tool === "soundfont") void refreshSoundfonts();
      setInstall(tool, { status: "success", message: typeof answer?.message === "string" ? answer.message : t("audio.tools.installed") });
    } catch (error) {
      setInstall(tool, { status: "error", message: toUserErrorMessage(error, "audio-settings-install-tool") });
    }
  };

  const download = async (tool: "soundfont" | "fluidsynth") => {
    if (!client) {
      setInstall(tool, { status: "error", message: DESKTOP_ONLY_MESSAGE });
      return;
    }
    const soundfont = tool === "soundfont";
    setInstall(tool, { status: "installing", message: t(soundfont ? "audio.tools.downloadingSoundfont" : "audio.tools.downloadingFluidsynth") });
    try {
      const answer = await (soundfont ? client.downloadAndInstallSoundfont({ catalogId: "fluidr3-gm" }) : client.downloadAndInstallFluidsynth({}));
      setInstall(tool, { status: "success", message: typeof answer?.message === "string" ? answer.message : t("audio.tools.installed") });
      if (soundfont) void refreshSoundfonts();
      else void runPreflight();
    } catch (error) {
      setInstall(tool, { status: "error", message: toUserErrorMessage(error, soundfont ? "audio-settings-download-soundfont" : "audio-settings-download-fluidsynth") });
    }
  };

  const openLink = async (tool: string, url: string) => {
    try {
      await openExternalUrl(url);
    } catch (error) {
      setInstall(tool, { status: "error", message: toUserErrorMessage(error, "audio-settings-open-download") });
    }
  };

  return { isDesktop, report, installs, soundfonts, runPreflight, installFromDownloads, download, openLink };
}

export type BackgroundTools = ReturnType<typeof useBackgroundTools>;
