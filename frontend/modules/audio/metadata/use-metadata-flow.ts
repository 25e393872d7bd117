// The tag editor's flow: the state of "audio.metadata" and the engine's tag session behind it. The
// page never holds all rows: it asks for windows around what the table shows, keeps the user's cell
// edits as an overlay by path, and sends selection, operations and overlay to the engine to prepare
// a preview, which it then commits.
import { useTagEdits } from "./use-tag-edits";
import { useTagHistory } from "./use-tag-history";
import { useMetadataState } from "./use-metadata-state";
import { usePreviewInvalidation, useTagReview } from "./use-tag-review";
import { useTagSources } from "./use-tag-sources";
import { useTagTools } from "./use-tag-tools";
import { useTagWindow } from "./use-tag-window";
import { useTagWrite } from "./use-tag-write";

export { historyWrites } from "./tag-types";
export type {
  MetadataStep, Overlay, SourceLoadBusy, TagCell, TagChangePreview, TagChangeRow, TagHistoryEntry, TagHistoryWrite, TagRow, TagRowView, TagWindowRow,
} from "./tag-types";

/** The "audio.metadata" flow and the operations of the tag editor. */
export function useMetadataEditorFlow() {
  const s = useMetadataState();
  const invalidatePreview = usePreviewInvalidation(s);
  const win = useTagWindow(s);
  const sources = useTagSources(s, win, invalidatePreview);
  const edits = useTagEdits(s, invalidatePreview);
  const review = useTagReview(s, edits, invalidatePreview);
  const write = useTagWrite(s, win, edits.reviewWriteFileCount);
  const historyOps = useTagHistory(s);
  const tools = useTagTools(s, win, edits, invalidatePreview, sources.openSession);

  return {
    isDesktopRuntime: s.desktop, client: s.client, step: s.step, sessionId: s.sessionId, total: s.total, visibleTotal: s.visibleTotal,
    scanned: s.scanned, hasRows: s.total > 0, pickerNote: s.pickerNote, sourceLoadBusy: s.sourceLoadBusy,
    statusMessage: s.statusMessage, errorMessage: s.errorMessage, writeMode: s.writeMode, outputFolder: s.outputFolder,
    outputFormat: s.outputFormat, oggCodec: s.oggCodec, createBackup: s.createBackup, dryRun: s.dryRun, writeProgress: s.writeProgress,
    isWriting: s.isWriting, writeResult: s.writeResult, history: s.history, reviewPreview: s.reviewPreview, previewLoading: s.previewLoading,
    dataVersion: s.dataVersion, filterQuery: s.filterQuery, opsConfig: s.opsConfig,
    setStep: s.setStep, setMessage: s.setMessage, setError: s.setError, setWriteMode: s.setWriteMode, setOutputFormat: s.setOutputFormatRaw,
    setOggCodec: s.setOggCodec, setCreateBackup: s.setCreateBackup, setDryRun: s.setDryRun,
    pickFiles: sources.pickFiles, pickFolder: sources.pickFolder, loadFromFiles: sources.loadFromFiles, loadFromSourceEntries: sources.loadFromSourceEntries,
    ...edits, ...review, ...write, ...historyOps, ...tools,
    ensureWindow: win.ensureWindow, sortBy: win.sortBy, setFilterQuery: win.setFilterQuery,
  };
}

export type MetadataEditorFlow = ReturnType<typeof useMetadataEditorFlow>;
