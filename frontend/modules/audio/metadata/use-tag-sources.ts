// Where the editor's files come from: picked files, a picked or dropped folder scanned for audio, or
// the convert wizard's sources; each way ends in one tag session on the engine.
import { useCallback } from "react";
import { openPathDialog } from "../../../services/native";
import { dedupePaths } from "../../../services/paths";
import type { ConvertSourceEntry } from "../../../wizard/records";
import { skipJunkDirectoriesRequest } from "../../../wizard/overrides";
import { loadRecord } from "../../../kit/stored-record";
import { audioConvertSettingsSpec } from "../settings/stored-records";
import { AUDIO_MAJOR_INPUT_GROUPS } from "../input-formats";
import { defaultTagOpsConfig, TAG_EDITOR_EXTENSIONS } from "./tag-ops";
import type { MetadataState } from "./use-metadata-state";
import type { TagWindow } from "./use-tag-window";

export function useTagSources(s: MetadataState, win: TagWindow, invalidatePreview: () => void) {
  const { t, client, fail, live, setSourceLoadBusy, setVisibleTotal, setOpsConfigState, setFilterQueryState } = s;
  const { setDiscoveredColumns, setErrorMessage, setOverlay, setPickerNote, setScanned, setSelectionExceptions, setSelectionMode, setSessionId, setStatusMessage, setStep, setTotal, setWriteProgress, setWriteResult } = s;
  const { resetCache } = win;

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
    const answer = await client.scanFiles({ inputPath: folder, inputFormats: [...AUDIO_MAJOR_INPUT_GROUPS], ...skipJunkDirectoriesRequest(loadRecord(audioConvertSettingsSpec).skipJunkDirectories) });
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

  return { openSession, loadFromFiles, pickFiles, pickFolder, loadFromSourceEntries };
}
