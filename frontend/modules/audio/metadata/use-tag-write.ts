// Writing the reviewed changes: in place or through a convert pass into another folder, as a dry run
// or for real; a real write is a run of the Jobs history.
import { useCallback } from "react";
import { toUserErrorMessage } from "../../../services/errors";
import { openPathDialog } from "../../../services/native";
import { normalizePathKey } from "../../../services/paths";
import type { MetadataWriteResult } from "../answers";
import type { AudioPayload } from "../audio-engine";
import { engineLock } from "../../../sidecar/engine-lock";
import { runHistory } from "../../../flows/run-history";
import { defaultTagOpsConfig } from "./tag-ops";
import type { MetadataState } from "./use-metadata-state";
import type { TagWindow } from "./use-tag-window";

export function useTagWrite(s: MetadataState, win: TagWindow, reviewWriteFileCount: number) {
  const { t, client, step, fail, setError, setMessage, setErrorMessage, setStatusMessage, previewRef, setReviewPreview, setOpsConfigState } = s;
  const { createBackup, dryRun, isWriting, setIsWriting, oggCodec, outputFolder, setOutputFolder, outputFormat, writeMode, setOverlay, setWriteProgress, setWriteResult } = s;
  const { resetCache } = win;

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
      const payload: AudioPayload<"commitTagChanges"> = { previewId: preview.previewId, writeMode, dryRun: dry, createBackup };
      if (writeMode === "convertPass") {
        if (outputFolder.trim() !== "") payload.outputFolder = outputFolder;
        payload.outputFormat = outputFormat;
        payload.oggCodec = oggCodec;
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


  const pickOutputFolderForConvertPass = useCallback(async () => {
    const chosen = await openPathDialog({ memoryKey: "audio.metadata.convert-output-folder", title: t("audio.art.folderTitle"), directory: true }).catch(() => null);
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (folder) setOutputFolder(folder);
  }, [setOutputFolder, t]);

  return { startWrite, cancelPrepareOrWrite, pickOutputFolderForConvertPass };
}
