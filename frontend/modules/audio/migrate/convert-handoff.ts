// The convert wizard's side of a library migration: it takes the matched files handed over when the
// convert page opens, keeps the migration's session, and after a run writes the library's playlists
// for the converted files ("Export library playlists"). Starting over lets the session go.
import { useCallback, useEffect, useState } from "react";
import { toUserErrorMessage } from "../../../services/errors";
import { mergeSourceEntries } from "../../../services/paths";
import { useT } from "../../../services/i18n-provider";
import type { ConvertFlow } from "../../../wizard/convert-flow/use-convert-flow";
import type { ConvertRunResult, ConvertSourceEntry, ResultRow } from "../../../wizard/records";
import { sourceEntry } from "../../../wizard/sources";
import type { AudioSends } from "../audio-engine";
import { clearMigrationSession, loadMigrationSession, takeMigrationHandoff, type LibraryMigrationSession } from "./session";

/** Rows of a run's result asked of the engine at a time. */
export const RESULT_WINDOW_ROWS = 500;

export type PlaylistExportClient = AudioSends<"getConversionResultWindow" | "exportMigrationPlaylists">;

/** Each source file's converted file, from the result rows that completed with an output. */
export function completedOutputsByInput(rows: readonly ResultRow[]): Record<string, string> {
  const map: Record<string, string> = {};
  for (const row of rows) if (row.status === "completed" && row.outputFile && row.inputFile) map[row.inputFile] = row.outputFile;
  return map;
}

/** Every result row of a run: the rows it came with, then windows of 500 while the engine has more. */
export async function allResultRows(client: Pick<PlaylistExportClient, "getConversionResultWindow">, result: ConvertRunResult & { resultId?: unknown }): Promise<ResultRow[]> {
  const rows = [...(result.rows ?? [])];
  const resultId = typeof result.resultId === "string" ? result.resultId : "";
  let more = result.hasMore === true && resultId !== "";
  while (more) {
    const window = (await client.getConversionResultWindow({ resultId, offset: rows.length, limit: RESULT_WINDOW_ROWS })) as { rows?: ResultRow[]; hasMore?: boolean };
    const page = Array.isArray(window?.rows) ? window.rows : [];
    rows.push(...page);
    more = page.length > 0 && window.hasMore === true;
  }
  return rows;
}

/**
 * The matched files of a library migration, added to the convert wizard's sources; the wizard goes to
 * its first step, unless a run is under way (its progress stays in view, the files wait for the next).
 */
export function addMigrationSources(flow: Pick<ConvertFlow, "state">, paths: readonly string[], note: string): void {
  const merged = mergeSourceEntries(flow.state.get("sourceEntries"), paths.map((p) => sourceEntry("file", p))) as ConvertSourceEntry[];
  flow.state.setMany({ sourceEntries: merged, sourcePickerNote: note, ...(flow.state.get("step") === "progress" ? {} : { step: "setup-source" }) });
}

/**
 * The migration's part of the audio convert wizard (convert only): the hand-off taken when the page
 * opens, and the playlist export of the results step.
 */
export function useMigrationHandoff(flow: ConvertFlow, client: PlaylistExportClient, enabled: boolean) {
  const t = useT();
  const [session, setSession] = useState<LibraryMigrationSession | null>(() => (enabled ? loadMigrationSession() : null));
  const [exporting, setExporting] = useState(false);
  const [exportError, setExportError] = useState<string | null>(null);
  /** Where the last export wrote its playlists, and how many. */
  const [exported, setExported] = useState<{ folder: string; count: number } | null>(null);

  // The page opening takes the list once; the same list never adds its files twice.
  useEffect(() => {
    if (!enabled) return;
    const paths = takeMigrationHandoff();
    if (paths.length === 0) return;
    setSession(loadMigrationSession());
    addMigrationSources(flow, paths, t("audio.migrate.loaded", { count: paths.length, n: paths.length.toLocaleString("en-US") }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled]);

  const result = flow.runResult;
  const canExport = session !== null && !!result && result.dryRun !== true && (result.rows ?? []).some((r) => r.status === "completed" && !!r.outputFile);

  const exportPlaylists = useCallback(async () => {
    const folder = flow.outputPath.trim();
    if (!session || !result || !folder) return;
    setExporting(true);
    setExportError(null);
    try {
      const rows = await allResultRows(client, result);
      const answer = (await client.exportMigrationPlaylists({
        model: session.model,
        matches: session.matches,
        outputByInputFile: completedOutputsByInput(rows),
        playlistOutputDir: folder,
        writeLibraryArtifacts: true,
      })) as { playlistDir?: unknown; playlistsWritten?: unknown } | null;
      setExported({
        folder: typeof answer?.playlistDir === "string" && answer.playlistDir ? answer.playlistDir : folder,
        count: typeof answer?.playlistsWritten === "number" ? answer.playlistsWritten : 0,
      });
      clearMigrationSession();
      setSession(null);
    } catch (error) {
      setExportError(toUserErrorMessage(error));
    } finally {
      setExporting(false);
    }
  }, [client, session, result, flow.outputPath]);

  /** Leaving the results (start over, back to batch, redo) lets the migration go. */
  const { leaveResults } = flow;
  const leave = useCallback(
    (keepSources: boolean) => {
      clearMigrationSession();
      setSession(null);
      setExportError(null);
      setExported(null);
      leaveResults(keepSources);
    },
    [leaveResults],
  );

  return { session, canExport, exporting, exportError, exported, exportPlaylists, leaveResults: leave };
}
