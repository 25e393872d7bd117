// The stores of the tag editor ("audio.metadata") and the disc rips ("audio.rip-cd") as their screens,
// the audio engine's wiring, the job kinds and the activity tests read them: each key with the value it
// reads as while absent.
import { FlowState, type FlowStore } from "../../flows/flow-store";
import type { AudioOutputFormat } from "../../formats/formats.generated";
import type { BatchRipState, MetadataWriteResult } from "./answers";
import type { MetadataWriteMode } from "./metadata/tag-ops";
import type { MetadataStep, Overlay, TagHistoryEntry } from "./metadata/tag-types";
import {
  DEFAULT_FILE_TEMPLATE, DEFAULT_FOLDER_TEMPLATE,
  type CoverArtImage, type DiscMatch, type DiscToc, type DvdInfo, type DvdRipProgress, type DvdRunResult, type RipDrive,
  type RipPlanTrack, type RipProgress, type RipRunResult, type RipStep, type RipTrackResult,
} from "./rip/rip-model";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export const METADATA_STORE_DEFAULTS = {
  step: "pick-files" as MetadataStep,
  /** The engine's tag session of the files picked. */
  sessionId: null as string | null,
  /** The tag scan's counts (the engine's "tag-scan-progress"). */
  total: 0,
  scanned: 0,
  /** What the pick step says (the editor starts it in the user's language). */
  pickerNote: "",
  statusMessage: null as string | null,
  errorMessage: null as string | null,
  writeMode: "inPlace" as MetadataWriteMode,
  outputFolder: "",
  outputFormat: "flac" as AudioOutputFormat,
  oggCodec: "opus" as "opus" | "vorbis",
  createBackup: true,
  dryRun: true,
  /** The write under way: files done of the total (the engine's "metadata-write-progress"). */
  writeProgress: { completed: 0, total: 0 } as { completed: number; total: number },
  /** Set by the editor while it writes; without it the write's progress tells. */
  isWriting: false,
  writeResult: null as MetadataWriteResult | null,
  history: [] as TagHistoryEntry[],
  /** The edits not yet written: each file's changed tags by file id. */
  overlay: {} as Overlay,
  /** The files ticked: all but the exceptions, or none but them. */
  selectionMode: "all" as "all" | "none",
  selectionExceptions: [] as string[],
  discoveredColumns: [] as string[],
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
  // The disc-rip wizard: the drives and the disc read, the release chosen and its track plan.
  step: "select-drive" as RipStep,
  mediaKind: "cd" as "cd" | "dvd",
  drives: [] as RipDrive[],
  selectedDriveId: null as string | null,
  toc: null as DiscToc | null,
  matches: [] as DiscMatch[],
  selectedMatchIndex: 0,
  planTracks: [] as RipPlanTrack[],
  selectedCoverArt: null as CoverArtImage | null,
  // Its output (the templates and switches start as the rip settings say).
  outputRoot: "",
  outputFormats: ["flac"] as string[],
  playlistFormats: ["m3u8"] as string[],
  folderTemplate: DEFAULT_FOLDER_TEMPLATE as string,
  fileTemplate: DEFAULT_FILE_TEMPLATE as string,
  embedArt: true,
  secureRipMode: true,
  conflictPolicy: "rename",
  // A DVD's titles and where they go.
  dvdInfo: null as DvdInfo | null,
  dvdSelectedTitles: [] as number[],
  dvdFolderTemplate: "{discLabel}",
  // The run (the engine's "rip-progress", "dvd-rip-progress" and "rip-track-complete") and its end.
  progress: null as RipProgress | null,
  dvdProgress: null as DvdRipProgress | null,
  trackResults: [] as RipTrackResult[],
  runResult: null as RipRunResult | null,
  dvdRunResult: null as DvdRunResult | null,
  runtimeError: null as string | null,
  // Auto-rip: the batch's settings, and the batch as the engine last reported it ("batch-rip-update").
  "batch.outputRoot": "",
  "batch.outputFormats": ["flac"] as string[],
  "batch.playlistFormats": ["m3u8"] as string[],
  "batch.folderTemplate": DEFAULT_FOLDER_TEMPLATE as string,
  "batch.fileTemplate": DEFAULT_FILE_TEMPLATE as string,
  "batch.embedArt": true,
  "batch.secureRipMode": true,
  "batch.autoEject": true,
  "batch.dataDiscMode": "copy",
  "batch.dvdMode": "rip-main",
  "batch.dvdFolderTemplate": "{discLabel}",
  "batch.maxConcurrent": null as number | null,
  "batch.conflictPolicy": "rename",
  batchRipState: null as BatchRipState | null,
  detachedRip: null as DetachedRip | null,
};
export type RipStoreState = typeof RIP_STORE_DEFAULTS;

export function ripState(store: FlowStore): FlowState<RipStoreState> {
  return new FlowState(store, RIP_STORE_DEFAULTS);
}
