// The review of prepared changes: the engine prepares what the selection, operations and edits would
// change and keeps it as a preview the page reads in windows; any new edit drops the preview.
import { useCallback, useEffect } from "react";
import type { TagChangePreview } from "./tag-types";
import type { MetadataState } from "./use-metadata-state";
import type { TagEdits } from "./use-tag-edits";

/** Drops the engine's preview when an edit makes it stale, and when the page or its engine goes away. */
export function usePreviewInvalidation(s: MetadataState) {
  const { client, prepareGen, pageGen, previewRef, live, repoll, setReviewPreview, setPreviewLoading } = s;

  const invalidatePreview = useCallback(() => {
    prepareGen.current += 1;
    pageGen.current += 1;
    const current = previewRef.current;
    if (current && live.current.client) void Promise.resolve(live.current.client.closeTagChangePreview({ previewId: current.previewId })).catch(() => {});
    previewRef.current = null;
    setReviewPreview(null);
    setPreviewLoading(false);
  }, []);

  useEffect(() => () => {
    if (repoll.current) clearTimeout(repoll.current);
    const current = previewRef.current;
    if (current && live.current.client) void Promise.resolve(live.current.client.closeTagChangePreview({ previewId: current.previewId })).catch(() => {});
  }, [client]);

  return invalidatePreview;
}

export function useTagReview(s: MetadataState, edits: TagEdits, invalidatePreview: () => void) {
  const { t, client, sessionId, overlay, selectionMode, selectionExceptions, fail, setError, setErrorMessage, setMessage, setStep } = s;
  const { prepareGen, pageGen, previewRef, setReviewPreview, setPreviewLoading, setSourceLoadBusy } = s;
  const { pendingOps, dirtyRowCount, selectedRowCount } = edits;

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

  return { prepareReview, loadPreviewWindow };
}
