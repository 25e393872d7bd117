// The tag editor's flow: the state of "audio.metadata" and the engine's tag session behind it. The
// page never holds all rows: it asks for windows around what the table shows, keeps the user's cell
// edits as an overlay by path, and sends selection, operations and overlay to the engine to prepare
// a preview, which it then commits.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { isDesktopRuntime } from "../../../host/core";
import { toUserErrorMessage } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { openPathDialog, savePathDialog } from "../../../services/native";
import { dedupePaths, normalizePathKey, pathBaseName } from "../../../services/paths";
import type { MetadataWriteResult } from "../answers";
import { useAudioEngine, type AudioEngineApi } from "../engine";
import { normalizeAudioOutputFormat } from "../output-formats";
import { engineLock } from "../../../sidecar/engine-lock";
import { useFlowStore, useFlowValue, type FlowStore } from "../../../flows/flow-store";
import { runHistory } from "../../../flows/run-history";
import type { AudioOutputFormat } from "../../../formats/formats.generated";
import type { ConvertSourceEntry } from "../../../wizard/records";
import { skipJunkDirectoriesRequest } from "../../../wizard/overrides";
import { loadRecord } from "../../../kit/stored-record";
import { audioConvertSettingsSpec } from "../settings/records";
import { buildTagOps, DEFAULT_TAG_COLUMNS, defaultTagOpsConfig, enabledSectionCount, TAG_EDITOR_EXTENSIONS, type MetadataWriteMode, type TagOpsConfig } from "./tag-ops";

export type MetadataStep = "pick-files" | "editor" | "review-write" | "history";

/** One file's tags: `tags` gives each field as one text, several values joined by "; " (the text a cell
 *  shows and edits: "; " separates values there); `values` gives each field's values one by one. */
export interface TagRow { id: string; inputFile: string; format: string; tags: Record<string, string>; values?: Record<string, string[]>; warnings: string[] }
export interface TagWindowRow { index: number; path: string; status: "pending" | "ready" | "error"; row?: TagRow }
export interface TagCell { original?: string; current: string; dirty: boolean; values?: string[] }
export interface TagRowView { index: number; path: string; status: string; format?: string; warnings: string[]; cells: Record<string, TagCell>; selected: boolean }
export interface TagChangeRow { path: string; diffs: Record<string, { from: string; to: string }>; warnings: string[] }
export interface TagChangePreview {
  previewId: string; selectedFileCount: number; changedFileCount: number; changedCellCount: number; warningCount: number;
  unchangedFileCount: number; failedFileCount: number; rows: TagChangeRow[]; offset: number; hasMore: boolean;
}
export interface TagHistoryEntry { id: string; ts: string; file: string; mode: string; prevTags: Record<string, string>; newTags: Record<string, string>; writeId?: string }

/** One write of the history: the files it changed together (an entry without a write id is a write of its own). */
export interface TagHistoryWrite { id: string; ts: string; mode: string; files: string[]; entries: TagHistoryEntry[] }

/** The history's entries as writes, in the order the history gives them (newest first). */
export function historyWrites(entries: readonly TagHistoryEntry[]): TagHistoryWrite[] {
  const writes: TagHistoryWrite[] = [];
  const byId = new Map<string, TagHistoryWrite>();
  for (const e of entries) {
    const key = e.writeId ? `${e.writeId}\u0000${e.mode}` : "";
    const known = key ? byId.get(key) : undefined;
    if (known) {
      known.entries.push(e);
      if (!known.files.includes(e.file)) known.files.push(e.file);
      continue;
    }
    const write = { id: e.id, ts: e.ts, mode: e.mode, files: [e.file], entries: [e] };
    writes.push(write);
    if (key) byId.set(key, write);
  }
  return writes;
}
export interface SourceLoadBusy { message: string; detail: string; cancellable?: boolean }
export type Overlay = Record<string, Record<string, string>>;

const INPUT_GROUPS = ["wav", "aiff", "flac", "mp3", "m4a", "ogg", "wma", "midi"];

type Client = AudioEngineApi | null;

/** The "audio.metadata" flow and the operations of the tag editor. */
export function useMetadataEditorFlow() {
  const t = useT();
  const store: FlowStore = useFlowStore("audio.metadata");
  const { client: rawClient } = useAudioEngine("convert");
  const desktop = isDesktopRuntime();
  const client: Client = desktop ? rawClient : null;

  const [step, setStep] = useFlowValue<MetadataStep>(store, "step", "pick-files");
  const [sessionId, setSessionId] = useFlowValue<string | null>(store, "sessionId", null);
  const [total, setTotal] = useFlowValue<number>(store, "total", 0);
  const [scanned, setScanned] = useFlowValue<number>(store, "scanned", 0);
  const [pickerNote, setPickerNote] = useFlowValue<string>(store, "pickerNote", t("audio.tagFlow.pickerNote"));
  const [statusMessage, setStatusMessage] = useFlowValue<string | null>(store, "statusMessage", null);
  const [errorMessage, setErrorMessage] = useFlowValue<string | null>(store, "errorMessage", null);
  const [writeMode, setWriteMode] = useFlowValue<MetadataWriteMode>(store, "writeMode", "inPlace");
  const [outputFolder, setOutputFolder] = useFlowValue<string>(store, "outputFolder", "");
  const [outputFormat, setOutputFormatRaw] = useFlowValue<AudioOutputFormat>(store, "outputFormat", "flac");
  const [oggCodec, setOggCodec] = useFlowValue<"opus" | "vorbis">(store, "oggCodec", "opus");
  const [createBackup, setCreateBackup] = useFlowValue<boolean>(store, "createBackup", true);
  const [dryRun, setDryRun] = useFlowValue<boolean>(store, "dryRun", true);
  const [writeProgress, setWriteProgress] = useFlowValue<{ completed: number; total: number }>(store, "writeProgress", { completed: 0, total: 0 });
  const [isWriting, setIsWriting] = useFlowValue<boolean>(store, "isWriting", false);
  const [writeResult, setWriteResult] = useFlowValue<MetadataWriteResult | null>(store, "writeResult", null);
  const [history, setHistory] = useFlowValue<TagHistoryEntry[]>(store, "history", []);
  const [overlay, setOverlay] = useFlowValue<Overlay>(store, "overlay", {});
  const [selectionMode, setSelectionMode] = useFlowValue<"all" | "none">(store, "selectionMode", "all");
  const [selectionExceptions, setSelectionExceptions] = useFlowValue<string[]>(store, "selectionExceptions", []);
  const [discoveredColumns, setDiscoveredColumns] = useFlowValue<string[]>(store, "discoveredColumns", []);

  const [sourceLoadBusy, setSourceLoadBusy] = useState<SourceLoadBusy | null>(null);
  const [opsConfig, setOpsConfigState] = useState<TagOpsConfig>(defaultTagOpsConfig);
  const [reviewPreview, setReviewPreview] = useState<TagChangePreview | null>(null);
  const [previewLoading, setPreviewLoading] = useState(false);
  const [filterQuery, setFilterQueryState] = useState("");
  const [visibleTotal, setVisibleTotal] = useState(total);
  const [dataVersion, setDataVersion] = useState(0);

  const cache = useRef(new Map<number, TagWindowRow>());
  const lastWindow = useRef<{ start: number; count: number } | null>(null);
  const repoll = useRef<ReturnType<typeof setTimeout> | null>(null);
  const windowGen = useRef(0);
  const prepareGen = useRef(0);
  const pageGen = useRef(0);
  const previewRef = useRef<TagChangePreview | null>(null);
  previewRef.current = reviewPreview;
  const live = useRef({ sessionId, total, scanned, filterQuery, overlay, client });
  live.current = { sessionId, total, scanned, filterQuery, overlay, client };

  useEffect(() => {
    const normal = normalizeAudioOutputFormat(outputFormat) ?? "flac";
    if (normal !== outputFormat) setOutputFormatRaw(normal);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Whenever the editor has no session, it returns to picking files.
  useEffect(() => {
    if (step === "editor" && sessionId === null) setStep("pick-files");
  }, [step, sessionId, setStep]);

  const setMessage = useCallback((text: string) => { setStatusMessage(text); setErrorMessage(null); }, [setStatusMessage, setErrorMessage]);
  const setError = useCallback((text: string) => { setErrorMessage(text); setStatusMessage(null); }, [setStatusMessage, setErrorMessage]);
  const fail = useCallback((error: unknown, context = "metadata") => setError(toUserErrorMessage(error, context)), [setError]);

  const invalidatePreview = useCallback(() => {
    prepareGen.current += 1;
    pageGen.current += 1;
    const current = previewRef.current;
    if (current && live.current.client) void Promise.resolve(live.current.client.closeTagChangePreview({ previewId: current.previewId })).catch(() => {});
    previewRef.current = null;
    setReviewPreview(null);
    setPreviewLoading(false);
  }, []);

  const resetCache = useCallback(() => {
    cache.current = new Map();
    lastWindow.current = null;
    if (repoll.current) clearTimeout(repoll.current);
    repoll.current = null;
    windowGen.current += 1;
    setDataVersion((v) => v + 1);
  }, []);

  const ensureWindow = useCallback((startIn: number, countIn: number) => {
    const { client: c, sessionId: id, total: t, filterQuery: q } = live.current;
    if (!c || !id || t === 0) return;
    const start = Math.max(0, Math.min(startIn, t));
    let count = Math.max(0, Math.min(countIn, t - start));
    if (count === 0 && q === "") return;
    if (q !== "") count = Math.max(count, 1);
    lastWindow.current = { start, count };
    const gen = ++windowGen.current;
    if (repoll.current) clearTimeout(repoll.current);
    repoll.current = null;
    Promise.resolve(c.getTagWindow({ sessionId: id, start, count, query: q }))
      .then((answer) => {
        if (gen !== windowGen.current) return;
        const rows = answer.rows ?? [];
        const seen = new Set<string>([...DEFAULT_TAG_COLUMNS]);
        const fresh: string[] = [];
        for (const row of rows) {
          cache.current.set(row.index, row);
          for (const field of Object.keys(row.row?.tags ?? {})) if (!seen.has(field)) { seen.add(field); fresh.push(field); }
        }
        if (fresh.length > 0) setDiscoveredColumns((prev) => [...prev, ...fresh.filter((f) => !prev.includes(f))]);
        if (typeof answer.scanned === "number") setScanned(answer.scanned);
        setVisibleTotal(typeof answer.visibleTotal === "number" ? answer.visibleTotal : answer.total ?? t);
        setDataVersion((v) => v + 1);
        const pending = rows.some((r) => r.status === "pending");
        if (pending && (answer.scanned ?? 0) < (answer.total ?? t)) {
          repoll.current = setTimeout(() => { const w = lastWindow.current; if (w) ensureWindow(w.start, w.count); }, 400);
        }
      })
      .catch((error: unknown) => { if (gen === windowGen.current) fail(error); });
  }, [fail, setDiscoveredColumns, setScanned]);

  const requestAgain = useCallback(() => {
    const w = lastWindow.current;
    if (w) ensureWindow(w.start, w.count);
    else ensureWindow(0, Math.min(40, live.current.total));
  }, [ensureWindow]);

  // While a filter is set during the scan, the rows are asked for again as the scan moves on.
  useEffect(() => {
    if (filterQuery === "" || scanned >= total) return;
    const timer = setTimeout(requestAgain, 400);
    return () => clearTimeout(timer);
  }, [filterQuery, scanned, total, requestAgain]);

  useEffect(() => () => {
    if (repoll.current) clearTimeout(repoll.current);
    const current = previewRef.current;
    if (current && live.current.client) void Promise.resolve(live.current.client.closeTagChangePreview({ previewId: current.previewId })).catch(() => {});
  }, [client]);

  const openSession = useCallback(async (paths: string[]): Promise<boolean> => {
    setStatusMessage(null);
    setErrorMessage(null);
    const files = dedupePaths(paths);
    const dropped = paths.length - files.length;
    if (files.length === 0) { setPickerNote(t("audio.tagFlow.noFiles")); return false; }
    if (!client) { setErrorMessage(t("audio.tagTools.desktopOnly")); return false; }
    try {
      const answer = await client.openTagSession({ files });
      invalidatePreview();
      setSessionId(answer.sessionId);
      setTotal(answer.total);
      setVisibleTotal(answer.total);
      setScanned(0);
      setOverlay({});
      setOpsConfigState(defaultTagOpsConfig());
      setSelectionMode("all");
      setSelectionExceptions([]);
      setDiscoveredColumns([]);
      setWriteResult(null);
      setWriteProgress({ completed: 0, total: 0 });
      setFilterQueryState("");
      live.current = { ...live.current, sessionId: answer.sessionId, total: answer.total, filterQuery: "" };
      resetCache();
      setStep("editor");
      const loaded = t("audio.tagFlow.loaded", { n: answer.total.toLocaleString("en-US") });
      setStatusMessage(dropped > 0 ? t("audio.tagFlow.droppedDuplicates", { loaded, n: dropped.toLocaleString("en-US") }) : loaded);
      return true;
    } catch (error) {
      fail(error);
      return false;
    }
  }, [client, fail, invalidatePreview, resetCache, setDiscoveredColumns, setErrorMessage, setOverlay, setPickerNote, setScanned, setSelectionExceptions, setSelectionMode, setSessionId, setStatusMessage, setStep, setTotal, setWriteProgress, setWriteResult, t]);

  const loadFromFiles = useCallback(async (paths: string[]) => {
    const n = paths.length;
    setSourceLoadBusy({ message: t("audio.tagFlow.loadingTags"), detail: n === 0 ? t("audio.tagFlow.openingSession") : t("audio.tagFlow.openingFiles", { count: n, n: n.toLocaleString("en-US") }) });
    try { return await openSession(paths); } finally { setSourceLoadBusy(null); }
  }, [openSession, t]);

  const scanFolder = useCallback(async (folder: string): Promise<string[]> => {
    if (!client) return [];
    // Junk folders are skipped as the convert settings say, like the convert wizard's own scans.
    const answer = await client.scanFiles({ inputPath: folder, inputFormats: INPUT_GROUPS, ...skipJunkDirectoriesRequest(loadRecord(audioConvertSettingsSpec).skipJunkDirectories) });
    return (answer.files ?? []).map((f: string | { path: string }) => (typeof f === "string" ? f : f.path));
  }, [client]);

  const pickFiles = useCallback(async () => {
    const chosen = await openPathDialog({ memoryKey: "audio.metadata.source-files", title: t("audio.tagFlow.selectFiles"), multiple: true, filters: [{ name: t("audio.tagFlow.audioFiles"), extensions: TAG_EDITOR_EXTENSIONS }] }).catch(() => null);
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0) return;
    setPickerNote(t("audio.tagFlow.filesSelected", { n: paths.length }));
    await loadFromFiles(paths);
  }, [loadFromFiles, setPickerNote, t]);

  const pickFolder = useCallback(async () => {
    const chosen = await openPathDialog({ memoryKey: "audio.metadata.source-folder", title: t("audio.tagFlow.selectFolder"), directory: true }).catch(() => null);
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!folder) return;
    setErrorMessage(null);
    if (!client) { setErrorMessage(t("audio.tagTools.desktopOnly")); return; }
    setPickerNote(t("audio.tagFlow.scanningFolder"));
    setSourceLoadBusy({ message: t("audio.tagFlow.scanningFiles"), detail: t("audio.tagFlow.lookingInFolder") });
    try {
      const files = await scanFolder(folder);
      if (files.length === 0) { setPickerNote(t("audio.tagFlow.noFilesInFolder")); return; }
      setPickerNote(t("audio.tagFlow.filesFromFolder", { n: files.length }));
      setSourceLoadBusy({ message: t("audio.tagFlow.loadingTags"), detail: t("audio.tagFlow.openingFiles", { count: files.length, n: files.length.toLocaleString("en-US") }) });
      await openSession(files);
    } catch (error) {
      fail(error);
    } finally {
      setSourceLoadBusy(null);
    }
  }, [client, fail, openSession, scanFolder, setErrorMessage, setPickerNote, t]);

  const loadFromSourceEntries = useCallback(async (entries: ConvertSourceEntry[]) => {
    setErrorMessage(null);
    if (!client) { setErrorMessage(t("audio.tagTools.desktopOnly")); return; }
    const kept = entries.filter((e) => !e.path.startsWith("browser:"));
    setPickerNote(t("audio.tagFlow.scanningDropped"));
    setSourceLoadBusy(kept.some((e) => e.kind === "folder") ? { message: t("audio.tagFlow.scanningFiles"), detail: t("audio.tagFlow.lookingInDropped") } : { message: t("audio.tagFlow.loadingTags"), detail: t("audio.tagFlow.openingSession") });
    try {
      const found: string[] = [];
      for (const entry of kept) found.push(...(entry.kind === "folder" ? await scanFolder(entry.path) : [entry.path]));
      const files = [...new Set(found)];
      if (files.length === 0) { setPickerNote(t("audio.tagFlow.noFilesDropped")); return; }
      setPickerNote(t("audio.tagFlow.filesFromDrop", { n: files.length }));
      await openSession(files);
    } catch (error) {
      fail(error);
    } finally {
      setSourceLoadBusy(null);
    }
  }, [client, fail, openSession, scanFolder, setErrorMessage, setPickerNote, t]);

  const sortBy = useCallback(async (field: string, direction: "asc" | "desc") => {
    if (!client || !sessionId) return;
    try {
      await client.sortTagSession({ sessionId, field, direction });
      resetCache();
      ensureWindow(0, Math.min(40, total));
    } catch (error) { fail(error); }
  }, [client, ensureWindow, fail, resetCache, sessionId, total]);

  const setFilterQuery = useCallback((text: string) => {
    const q = text.trim();
    if (q === live.current.filterQuery) return;
    setFilterQueryState(q);
    live.current = { ...live.current, filterQuery: q };
    resetCache();
    ensureWindow(0, Math.min(40, live.current.total));
  }, [ensureWindow, resetCache]);

  const exceptionKeys = useMemo(() => new Set(selectionExceptions.map(normalizePathKey)), [selectionExceptions]);
  const isSelected = useCallback((path: string) => (selectionMode === "all") !== exceptionKeys.has(normalizePathKey(path)), [exceptionKeys, selectionMode]);
  const selectedRowCount = selectionMode === "all" ? Math.max(0, total - selectionExceptions.length) : selectionExceptions.length;
  const allSelected = selectionMode === "all" && selectionExceptions.length === 0;

  const getRowView = useCallback((index: number): TagRowView => {
    const cached = cache.current.get(index);
    if (!cached) return { index, path: "", status: "pending", warnings: [], cells: {}, selected: true };
    const cells: Record<string, TagCell> = {};
    for (const [field, value] of Object.entries(cached.row?.tags ?? {})) cells[field] = { original: value, current: value, dirty: false, values: cached.row?.values?.[field] };
    for (const [field, value] of Object.entries(overlay[cached.path] ?? {})) {
      const original = cells[field]?.original;
      cells[field] = { original, current: value, dirty: value !== (original ?? ""), values: cells[field]?.values };
    }
    return { index, path: cached.path, status: cached.status, format: cached.row?.format, warnings: cached.row?.warnings ?? [], cells, selected: isSelected(cached.path) };
    // dataVersion: the cache changed
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [overlay, isSelected, dataVersion]);

  const setCellValue = useCallback((path: string, field: string, value: string) => {
    if (!path) return;
    invalidatePreview();
    setOverlay((prev) => ({ ...prev, [path]: { ...(prev[path] ?? {}), [field]: value } }));
  }, [invalidatePreview, setOverlay]);

  const toggleRowSelected = useCallback((path: string) => {
    if (!path) return;
    invalidatePreview();
    const key = normalizePathKey(path);
    setSelectionExceptions((prev) => (prev.some((p) => normalizePathKey(p) === key) ? prev.filter((p) => normalizePathKey(p) !== key) : [...prev, path]));
  }, [invalidatePreview, setSelectionExceptions]);

  const toggleAllSelected = useCallback((checked: boolean) => {
    invalidatePreview();
    setSelectionMode(checked ? "all" : "none");
    setSelectionExceptions([]);
  }, [invalidatePreview, setSelectionExceptions, setSelectionMode]);

  const setOpsConfig = useCallback((next: TagOpsConfig) => {
    invalidatePreview();
    setOpsConfigState(next);
    setWriteResult(null);
  }, [invalidatePreview, setWriteResult]);

  const resetPendingOps = useCallback(() => {
    setOpsConfig(defaultTagOpsConfig());
    setMessage(t("audio.tagFlow.opsReset"));
  }, [setMessage, setOpsConfig, t]);

  const pendingOps = useMemo(() => buildTagOps(opsConfig), [opsConfig]);
  const enabledOpCount = enabledSectionCount(opsConfig);
  const dirtyRowCount = Object.keys(overlay).length;
  const reviewWriteFileCount = reviewPreview
    ? reviewPreview.changedFileCount
    : pendingOps.length === 0 ? dirtyRowCount : selectedRowCount + Object.keys(overlay).filter((p) => !isSelected(p)).length;

  const prepareReview = useCallback(async () => {
    setErrorMessage(null);
    if (pendingOps.length === 0 && dirtyRowCount === 0) { setError(t("audio.hint.nothing")); return; }
    if (pendingOps.length > 0 && selectedRowCount === 0) { setError(t("audio.hint.selectFile")); return; }
    if (!client || !sessionId) { setError(t("audio.tagTools.desktopOnly")); return; }
    invalidatePreview();
    const gen = prepareGen.current;
    setSourceLoadBusy({ message: t("audio.tagFlow.preparing"), detail: t("audio.tagFlow.preparingDetail"), cancellable: true });
    try {
      const answer = await client.prepareTagChanges({ sessionId, selection: { mode: selectionMode, exceptions: selectionExceptions }, ops: pendingOps, overlay, previewCount: 50 });
      if (gen !== prepareGen.current) {
        if (answer?.previewId) void Promise.resolve(client.closeTagChangePreview({ previewId: answer.previewId })).catch(() => {});
        return;
      }
      if (answer.cancelled) { setError(t("audio.tagFlow.previewCancelled")); return; }
      if (!answer.previewId) { setError(t("audio.tagFlow.prepareFailed")); return; }
      const preview: TagChangePreview = { ...answer, offset: 0 };
      previewRef.current = preview;
      setReviewPreview(preview);
      setStep("review-write");
      setMessage(preview.changedFileCount === 0 ? t("audio.tagFlow.nothingChanges") : t("audio.tagFlow.prepared", { files: preview.changedFileCount.toLocaleString("en-US"), cells: preview.changedCellCount.toLocaleString("en-US") }));
    } catch (error) {
      fail(error);
    } finally {
      setSourceLoadBusy(null);
    }
  }, [client, dirtyRowCount, fail, invalidatePreview, overlay, pendingOps, selectedRowCount, selectionExceptions, selectionMode, sessionId, setError, setErrorMessage, setMessage, setStep, t]);

  const loadPreviewWindow = useCallback(async (start: number) => {
    const preview = previewRef.current;
    if (!preview) { setError(t("audio.tagFlow.reviewAgainPaging")); return; }
    if (!client) { setError(t("audio.tagTools.desktopOnly")); return; }
    const gen = ++pageGen.current;
    setPreviewLoading(true);
    try {
      const answer = await client.getTagChangeWindow({ previewId: preview.previewId, start: Math.max(0, start), count: 50 });
      if (gen !== pageGen.current || previewRef.current?.previewId !== preview.previewId) return;
      const next = { ...preview, rows: answer.rows, offset: answer.offset, hasMore: answer.hasMore, changedFileCount: answer.changedFileCount, changedCellCount: answer.changedCellCount, warningCount: answer.warningCount };
      previewRef.current = next;
      setReviewPreview(next);
    } catch (error) {
      if (gen === pageGen.current) fail(error);
    } finally {
      if (gen === pageGen.current) setPreviewLoading(false);
    }
  }, [client, fail, setError, t]);

  const startWrite = useCallback(async () => {
    if (isWriting) return;
    setStatusMessage(null);
    setErrorMessage(null);
    setWriteResult(null);
    if (step !== "review-write") { setError(t("audio.tagFlow.reviewFirst")); return; }
    const preview = previewRef.current;
    if (!preview) { setError(t("audio.tagFlow.reviewAgainWriting")); return; }
    if (!client) { setError(t("audio.tagTools.desktopOnly")); return; }
    setIsWriting(true);
    let release: (() => void) | null = null;
    const dry = dryRun;
    // A real write is a run of the Jobs history; a dry run changes nothing and is not.
    const run = dry ? null : runHistory.start({ moduleId: "audio", route: "/audio/metadata", output: writeMode === "convertPass" ? outputFolder : null });
    try {
      if (writeMode === "convertPass") release = await engineLock.acquire("audio", "metadata", "Audio Metadata Convert Pass");
      setWriteProgress({ completed: 0, total: Math.max(reviewWriteFileCount, 1) });
      const payload: Record<string, unknown> = { previewId: preview.previewId, writeMode, dryRun: dry, createBackup };
      if (writeMode === "convertPass") {
        if (outputFolder.trim() !== "") payload.outputFolder = outputFolder;
        Object.assign(payload, { outputFormat, oggCodec, convertWorkerCpuPercent: 100 });
      }
      const result: MetadataWriteResult = await client.commitTagChanges(payload);
      if (run) runHistory.end(run, { counts: { done: result.completedCount, failed: result.failedCount, skipped: result.skippedCount }, cancelled: result.cancelled });
      setWriteResult(result);
      setWriteProgress({ completed: result.completedCount, total: result.totalCount });
      if (result.cancelled && dry) { setMessage(t("audio.tagFlow.previewCancelled")); return; }
      if (result.cancelled) {
        previewRef.current = null;
        setReviewPreview(null);
        setMessage(t("audio.tagFlow.writeCancelled", { ok: result.completedCount, failed: result.failedCount }));
        return;
      }
      if (dry) { setMessage(t("audio.tagFlow.previewed", { n: result.totalCount.toLocaleString("en-US") })); return; }
      setMessage(t("audio.tagFlow.writeComplete", { ok: result.completedCount, failed: result.failedCount }));
      previewRef.current = null;
      setReviewPreview(null);
      setOpsConfigState(defaultTagOpsConfig());
      // Files that failed keep their cell edits, so that nothing the user typed is lost; the result rows name them.
      const failed = new Set(result.rows.filter((r) => r.status === "failed").map((r) => normalizePathKey(r.inputFile)));
      setOverlay((prev) => Object.fromEntries(Object.entries(prev).filter(([path]) => failed.has(normalizePathKey(path)))));
      resetCache();
    } catch (error) {
      if (run) runHistory.end(run, { counts: { done: 0, failed: 0, skipped: 0 }, error: toUserErrorMessage(error, "metadata") });
      if (!dry) { previewRef.current = null; setReviewPreview(null); }
      fail(error);
    } finally {
      release?.();
      setIsWriting(false);
    }
  }, [client, createBackup, dryRun, fail, isWriting, oggCodec, outputFolder, outputFormat, resetCache, reviewWriteFileCount, setError, setErrorMessage, setIsWriting, setMessage, setOverlay, setStatusMessage, setWriteProgress, setWriteResult, step, t, writeMode]);

  const cancelPrepareOrWrite = useCallback(async () => {
    if (!client) return;
    try { await client.cancelMetadataWrite({}); } catch (error) { fail(error); }
  }, [client, fail]);

  const refreshHistory = useCallback(async () => {
    setErrorMessage(null);
    if (!client) { setError(t("audio.tagTools.desktopOnly")); return; }
    try { setHistory((await client.listHistory({ limit: 200 })).entries ?? []); } catch (error) { fail(error); }
  }, [client, fail, setError, setErrorMessage, setHistory, t]);

  const revert = useCallback(async (entryId: string) => {
    setErrorMessage(null);
    if (!client) { setError(t("audio.tagTools.desktopOnly")); return; }
    try {
      const answer = await client.revertHistory({ entryId });
      // The message names the files the write changed, not the entry's id.
      const files = historyWrites(history).find((w) => w.id === entryId)?.files ?? [];
      if (answer.status === "completed")
        setMessage(files.length === 1 ? t("audio.tagFlow.revertedFile", { name: pathBaseName(files[0]) })
          : files.length > 1 ? t("audio.tagFlow.revertedFiles", { n: files.length.toLocaleString("en-US") }) : t("audio.tagFlow.revertedDone"));
      else setError(t("audio.tagFlow.revertFailed", { detail: answer.detail ?? "" }));
      // The revert is a write of its own in the history.
      setHistory((await client.listHistory({ limit: 200 })).entries ?? []);
    } catch (error) { fail(error); }
  }, [client, fail, history, setError, setErrorMessage, setHistory, setMessage, t]);

  const pickOutputFolderForConvertPass = useCallback(async () => {
    const chosen = await openPathDialog({ memoryKey: "audio.metadata.convert-output-folder", title: t("audio.art.folderTitle"), directory: true }).catch(() => null);
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (folder) setOutputFolder(folder);
  }, [setOutputFolder, t]);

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

  const lookupSelectionKey = `${sessionId ?? ""}:${selectionMode}:${JSON.stringify([...selectionExceptions].sort())}`;
  const columns = useMemo(() => [...DEFAULT_TAG_COLUMNS, ...discoveredColumns], [discoveredColumns]);

  return {
    isDesktopRuntime: desktop, client, step, sessionId, total, visibleTotal, scanned, hasRows: total > 0, pickerNote, sourceLoadBusy,
    statusMessage, errorMessage, writeMode, outputFolder, outputFormat, oggCodec, createBackup, dryRun, writeProgress, isWriting,
    writeResult, history, columns, dirtyRowCount, reviewWriteFileCount, reviewPreview, previewLoading, selectedRowCount, allSelected,
    dataVersion, filterQuery, lookupSelectionKey, pendingOps, enabledOpCount, opsConfig,
    setStep, setMessage, setError, setWriteMode, setOutputFormat: setOutputFormatRaw, setOggCodec, setCreateBackup, setDryRun,
    pickFiles, pickFolder, loadFromFiles, loadFromSourceEntries, ensureWindow, sortBy, setFilterQuery, getRowView,
    getLoadedSelectedRows, getLoadedSelectedFiles, loadSelectedLookupRows, isSelected, setCellValue, toggleRowSelected,
    toggleAllSelected, setOpsConfig, resetPendingOps, prepareReview, loadPreviewWindow, startWrite, cancelPrepareOrWrite,
    refreshHistory, revert, pickOutputFolderForConvertPass, exportTagsToFile, importTagsFromFile, followRenames,
  };
}

export type MetadataEditorFlow = ReturnType<typeof useMetadataEditorFlow>;
