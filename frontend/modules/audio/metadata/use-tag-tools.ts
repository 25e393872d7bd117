// What the editor's tools work on: the selected rows with their edits (those loaded, or all of them
// read from the session), tags exported to or imported from a file, and files that were renamed.
import { useCallback } from "react";
import { openPathDialog, savePathDialog } from "../../../services/native";
import { dedupePaths, normalizePathKey } from "../../../services/paths";
import type { Overlay, TagRow } from "./tag-types";
import type { MetadataState } from "./use-metadata-state";
import type { TagEdits } from "./use-tag-edits";
import type { TagWindow } from "./use-tag-window";

export function useTagTools(s: MetadataState, win: TagWindow, edits: TagEdits, invalidatePreview: () => void, openSession: (paths: string[]) => Promise<boolean>) {
  const { t, client, sessionId, total, scanned, overlay, setOverlay, setSelectionExceptions, fail, setError, setMessage, cache, lastWindow, setSourceLoadBusy } = s;
  const { resetCache, ensureWindow } = win;
  const { isSelected, selectedRowCount } = edits;

  const getLoadedSelectedRows = useCallback((): TagRow[] => {
    const rows: TagRow[] = [];
    for (const cached of cache.current.values()) {
      if (cached.status !== "ready" || !cached.row || !isSelected(cached.path)) continue;
      const edits = overlay[cached.path];
      if (!edits) { rows.push(cached.row); continue; }
      const tags = { ...cached.row.tags };
      for (const [field, value] of Object.entries(edits)) { if (value === "") delete tags[field]; else tags[field] = value; }
      rows.push({ ...cached.row, tags });
    }
    return rows;
  }, [isSelected, overlay]);
  const getLoadedSelectedFiles = useCallback(() => getLoadedSelectedRows().map((r) => r.inputFile), [getLoadedSelectedRows]);

  const loadSelectedLookupRows = useCallback(async (signal: AbortSignal): Promise<TagRow[]> => {
    if (!client || !sessionId) throw new Error(t("audio.tagTools.desktopOnly"));
    if (scanned < total) throw new Error(t("audio.tagFlow.scanUnfinished"));
    const rows: TagRow[] = [];
    for (let start = 0; start < total; start += 256) {
      if (signal.aborted) throw new Error(t("audio.tagFlow.lookupCancelled"));
      const answer = await client.getTagWindow({ sessionId, start, count: 256 });
      if (answer.total !== total) throw new Error(t("audio.tagFlow.collectionChanged"));
      for (const r of answer.rows) {
        if (!isSelected(r.path)) continue;
        if (r.status !== "ready" || !r.row) throw new Error(t("audio.tagFlow.unreadable"));
        rows.push({ ...r.row, tags: { ...r.row.tags, ...(overlay[r.path] ?? {}) } });
      }
    }
    if (rows.length !== selectedRowCount) throw new Error(t("audio.tagFlow.selectionChanged"));
    return rows;
  }, [client, isSelected, overlay, scanned, selectedRowCount, sessionId, t, total]);

  /** After files were renamed: edits, selection and rows follow them to their new names. */
  const followRenames = useCallback((moved: { from: string; to: string }[]) => {
    if (moved.length === 0) return;
    const to = new Map(moved.map((m) => [normalizePathKey(m.from), m.to]));
    const remap = (path: string) => to.get(normalizePathKey(path)) ?? path;
    setOverlay((prev) => Object.fromEntries(Object.entries(prev).map(([path, edits]) => [remap(path), edits])));
    setSelectionExceptions((prev) => prev.map(remap));
    invalidatePreview();
    resetCache();
    const w = lastWindow.current;
    ensureWindow(w?.start ?? 0, w?.count ?? Math.min(40, total));
  }, [ensureWindow, invalidatePreview, resetCache, setOverlay, setSelectionExceptions, total]);

  const exportTagsToFile = useCallback(async (format: "csv" | "json") => {
    const rows = getLoadedSelectedRows();
    if (rows.length === 0) { setError(t("audio.tagFlow.nothingToExport")); return; }
    if (!client) { setError(t("audio.tagTools.desktopOnly")); return; }
    const name = format === "csv" ? "CSV" : "JSON";
    const outputFile = await savePathDialog({ memoryKey: "audio.metadata.export-tags", title: t("audio.tagFlow.exportTitle"), defaultPath: `tags.${format}`, filters: [{ name, extensions: [format] }] }).catch(() => null);
    if (!outputFile) return;
    try {
      const answer = await client.exportTags({ rows, format, outputFile });
      setMessage(t("audio.tagFlow.exported", { n: answer.count, file: answer.outputFile }));
    } catch (error) { fail(error); }
  }, [client, fail, getLoadedSelectedRows, setError, setMessage, t]);

  const importTagsFromFile = useCallback(async (format: "csv" | "json") => {
    if (!client) { setError(t("audio.tagTools.desktopOnly")); return; }
    const name = format === "csv" ? "CSV" : "JSON";
    const chosen = await openPathDialog({ memoryKey: "audio.metadata.import-tags", title: t("audio.tagFlow.importTitle"), filters: [{ name, extensions: [format] }] }).catch(() => null);
    const inputFile = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!inputFile) return;
    setSourceLoadBusy({ message: t("audio.tagFlow.importing"), detail: t("audio.tagFlow.importingDetail") });
    try {
      const answer = await client.importTags({ inputFile, format });
      const rows = (answer.rows ?? []).filter((r) => typeof r.inputFile === "string" && r.inputFile !== "");
      if (rows.length === 0) { setError(t("audio.tagFlow.noRows")); return; }
      const kept = dedupePaths(rows.map((r) => r.inputFile as string));
      const byKey = new Map(kept.map((p) => [normalizePathKey(p), p]));
      const built: Overlay = {};
      for (const r of rows) {
        const path = byKey.get(normalizePathKey(r.inputFile as string));
        if (path) built[path] = { ...(r.tags ?? {}) };
      }
      setSourceLoadBusy({ message: t("audio.tagFlow.loadingTags"), detail: t("audio.tagFlow.openingFiles", { count: kept.length, n: kept.length.toLocaleString("en-US") }) });
      // The files opened are exactly those the edits name: every one is in the table and the review.
      if (!(await openSession(kept))) return;
      setOverlay(built);
      const dropped = rows.length - kept.length;
      setMessage(dropped > 0 ? t("audio.tagFlow.importedDropped", { files: kept.length, dropped }) : t("audio.tagFlow.imported", { n: rows.length }));
    } catch (error) {
      fail(error);
    } finally {
      setSourceLoadBusy(null);
    }
  }, [client, fail, openSession, setError, setMessage, setOverlay, t]);

  return { getLoadedSelectedRows, getLoadedSelectedFiles, loadSelectedLookupRows, followRenames, exportTagsToFile, importTagsFromFile };
}
