// The audio module's flows: convert, compress, the tag editor and disc rips, each with its activity
// test and what it keeps across restarts.
import { CONVERT_FLOW_PERSISTENCE, isPlainObject, type FlowPersistenceRule, type FlowRecord } from "../../flows/flow-persistence";
import type { FlowDefinition } from "../../flows/flow-store";
import { convertActive } from "../../flows/run-state";
import { isMetadataWriting, metadataState, ripState } from "./flow-state";
import { METADATA_STEPS, METADATA_WRITE_MODE_VALUES } from "./metadata/tag-types";
import { RIP_STEPS } from "./rip/rip-model";

/** What a kept value must be for its screen to read it (`?` admits null as well), or the words it may be. */
type Kind = "text" | "text?" | "number" | "flag" | "list" | "record?";
type KeptKind = Kind | readonly string[];

const KIND_TESTS: Record<Kind, (v: unknown) => boolean> = {
  text: (v) => typeof v === "string",
  "text?": (v) => v === null || typeof v === "string",
  number: (v) => typeof v === "number" && Number.isFinite(v),
  flag: (v) => typeof v === "boolean",
  list: (v) => Array.isArray(v),
  "record?": (v) => v === null || isPlainObject(v),
};

/**
 * The record without the values its screens could not read (written by another version, or damaged):
 * such a key is left out, so it reads as its default.
 */
export function keepReadableValues(loaded: FlowRecord, kinds: Readonly<Record<string, KeptKind>>): FlowRecord {
  const r: FlowRecord = { ...loaded };
  const readable = (kind: KeptKind, v: unknown) => (typeof kind === "string" ? KIND_TESTS[kind](v) : typeof v === "string" && kind.includes(v));
  for (const [key, kind] of Object.entries(kinds)) if (key in r && !readable(kind, r[key])) delete r[key];
  return r;
}

const RIP_KEPT_KINDS: Record<string, KeptKind> = {
  step: RIP_STEPS, mediaKind: ["cd", "dvd"], selectedDriveId: "text?", outputRoot: "text", outputFormats: "list", playlistFormats: "list",
  folderTemplate: "text", fileTemplate: "text", dvdFolderTemplate: "text", embedArt: "flag", secureRipMode: "flag", toc: "record?",
  matches: "list", selectedMatchIndex: "number", planTracks: "list", selectedCoverArt: "record?", dvdInfo: "record?",
  dvdSelectedTitles: "list", trackResults: "list", runResult: "record?", dvdRunResult: "record?", batchRipState: "record?", runtimeError: "text?",
};

const METADATA_KEPT_KINDS: Record<string, KeptKind> = {
  step: METADATA_STEPS, writeMode: METADATA_WRITE_MODE_VALUES, outputFolder: "text", outputFormat: "text", oggCodec: ["opus", "vorbis"], createBackup: "flag", dryRun: "flag", history: "list",
};

export function sanitizeRipFlow(loaded: FlowRecord): FlowRecord {
  const r: FlowRecord = { ...keepReadableValues(loaded, RIP_KEPT_KINDS), progress: null, dvdProgress: null };
  if (isPlainObject(r.batchRipState) && r.batchRipState.running) r.batchRipState = { ...r.batchRipState, running: false };
  if (r.step === "reading-disc") r.step = "select-drive";
  if (r.step === "ripping") {
    const dvd = r.mediaKind === "dvd";
    const finished = dvd ? r.dvdRunResult : r.runResult;
    if (finished !== undefined && finished !== null) r.step = "results";
    else if (dvd) r.step = Array.isArray(r.dvdSelectedTitles) && r.dvdSelectedTitles.length > 0 ? "choose-dvd-output" : "select-drive";
    else r.step = Array.isArray(r.planTracks) && r.planTracks.length > 0 ? "choose-output" : "select-drive";
  }
  return r;
}

export const METADATA_FLOW_PERSISTENCE: FlowPersistenceRule = {
  keys: ["step", "writeMode", "outputFolder", "outputFormat", "oggCodec", "createBackup", "dryRun", "history"],
  sanitizeOnLoad: (stored) => {
    const loaded = keepReadableValues(stored, METADATA_KEPT_KINDS);
    return { ...loaded, ...(loaded.step === "editor" || loaded.step === "review-write" ? { step: "pick-files" } : {}) };
  },
};

const RIP_FLOW_PERSISTENCE: FlowPersistenceRule = {
  keys: [
    "step", "mediaKind", "selectedDriveId", "outputRoot", "outputFormats", "playlistFormats", "folderTemplate", "fileTemplate",
    "dvdFolderTemplate", "embedArt", "secureRipMode", "toc", "matches", "selectedMatchIndex", "planTracks", "selectedCoverArt",
    "dvdInfo", "dvdSelectedTitles", "trackResults", "runResult", "dvdRunResult", "batchRipState", "runtimeError",
  ],
  sanitizeOnLoad: sanitizeRipFlow,
};

export const audioFlows: readonly FlowDefinition[] = [
  { id: "audio.convert", routes: ["/audio/convert"], persistence: CONVERT_FLOW_PERSISTENCE, isActive: convertActive("setup-source") },
  // Compress is the convert wizard keeping each file's format: it is kept across restarts as convert is.
  { id: "audio.compress", routes: ["/audio/compress"], persistence: CONVERT_FLOW_PERSISTENCE, isActive: convertActive("setup-source") },
  {
    id: "audio.metadata",
    routes: ["/audio/metadata"],
    persistence: METADATA_FLOW_PERSISTENCE,
    isActive: (s) => {
      const total = metadataState(s).get("total");
      const scanned = metadataState(s).get("scanned");
      return isMetadataWriting(s) || (typeof total === "number" && total > 0 && typeof scanned === "number" && scanned < total);
    },
  },
  {
    id: "audio.rip-cd",
    routes: ["/audio/rip-cd"],
    persistence: RIP_FLOW_PERSISTENCE,
    isActive: (s) => {
      const step = ripState(s).get("step");
      const batch: unknown = ripState(s).get("batchRipState");
      return step === "reading-disc" || step === "ripping" || (typeof batch === "object" && batch !== null && (batch as { running?: unknown }).running === true);
    },
  },
];
