// The stores of the tag editor ("audio.metadata") and the disc rips ("audio.rip-cd") as the audio
// engine's wiring, the job kinds and the activity tests read them: each key with the value it reads as
// while absent. The screens keep more keys of their own through `useFlowValue`.
import { FlowState, type FlowStore } from "../../flows/flow-store";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export const METADATA_STORE_DEFAULTS = {
  /** The write under way: files done of the total (the engine's "metadata-write-progress"). */
  writeProgress: { completed: 0, total: 0 } as { completed?: unknown; total?: unknown },
  /** Set by the editor while it writes; without it the write's progress tells. */
  isWriting: false,
  /** The tag scan's counts (the engine's "tag-scan-progress"). */
  scanned: 0 as unknown,
  total: 0 as unknown,
  outputFolder: null as string | null,
  errorMessage: null as string | null,
  writeResult: null as { count?: unknown; [field: string]: unknown } | null,
  history: [] as unknown[],
};
export type MetadataStoreState = typeof METADATA_STORE_DEFAULTS;

export function metadataState(store: FlowStore): FlowState<MetadataStoreState> {
  return new FlowState(store, METADATA_STORE_DEFAULTS);
}

/** Whether the tag editor is writing: its own word while it keeps one, else a write's progress short of its total. */
export function isMetadataWriting(store: FlowStore): boolean {
  const state = metadataState(store);
  if (state.has("isWriting")) return state.flag("isWriting");
  const progress: unknown = state.get("writeProgress");
  const p = isObject(progress) ? progress : {};
  const total = typeof p.total === "number" ? p.total : 0;
  const completed = typeof p.completed === "number" ? p.completed : 0;
  return total > 0 && completed < total;
}

/** A rip or auto-rip the user removed from the Jobs page while it ran (it goes on in the engine). */
export interface DetachedRip {
  id: string;
  title: string;
  batch: boolean;
}

export const RIP_STORE_DEFAULTS = {
  step: "select-drive",
  mediaKind: "cd",
  outputRoot: null as string | null,
  selectedDriveId: null as string | null,
  /** The auto-rip batch's folder. */
  "batch.outputRoot": "",
  /** The auto-rip batch as the engine last reported it ("batch-rip-update"). */
  batchRipState: null as { running?: unknown; drives?: unknown; unmatchedQueue?: unknown; [field: string]: unknown } | null,
  progress: null as unknown,
  dvdProgress: null as unknown,
  trackResults: [] as unknown[],
  runResult: null as { albumFolder?: unknown; [field: string]: unknown } | null,
  dvdRunResult: null as { outputFolder?: unknown; [field: string]: unknown } | null,
  runtimeError: null as string | null,
  detachedRip: null as DetachedRip | null,
};
export type RipStoreState = typeof RIP_STORE_DEFAULTS;

export function ripState(store: FlowStore): FlowState<RipStoreState> {
  return new FlowState(store, RIP_STORE_DEFAULTS);
}
