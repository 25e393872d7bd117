// The user's edits before anything is written: which rows are selected, the cell edits kept as an
// overlay by path, and the operations set up in the tools; together they make what a review prepares.
import { useCallback, useMemo } from "react";
import { normalizePathKey } from "../../../services/paths";
import { buildTagOps, DEFAULT_TAG_COLUMNS, defaultTagOpsConfig, enabledSectionCount, type TagOpsConfig } from "./tag-ops";
import type { TagCell, TagRowView } from "./tag-types";
import type { MetadataState } from "./use-metadata-state";

export function useTagEdits(s: MetadataState, invalidatePreview: () => void) {
  const { t, total, overlay, setOverlay, selectionMode, setSelectionMode, selectionExceptions, setSelectionExceptions, sessionId, discoveredColumns } = s;
  const { cache, dataVersion, opsConfig, setOpsConfigState, reviewPreview, setWriteResult, setMessage } = s;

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
    return { index, path: cached.path, status: cached.status, format: cached.row?.format, warnings: cached.row?.warnings ?? [], link: cached.row?.link, cells, selected: isSelected(cached.path) };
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

  const lookupSelectionKey = `${sessionId ?? ""}:${selectionMode}:${JSON.stringify([...selectionExceptions].sort())}`;
  const columns = useMemo(() => [...DEFAULT_TAG_COLUMNS, ...discoveredColumns], [discoveredColumns]);

  return {
    isSelected, selectedRowCount, allSelected, getRowView, setCellValue, toggleRowSelected, toggleAllSelected, setOpsConfig, resetPendingOps,
    pendingOps, enabledOpCount, dirtyRowCount, reviewWriteFileCount, lookupSelectionKey, columns,
  };
}

export type TagEdits = ReturnType<typeof useTagEdits>;
