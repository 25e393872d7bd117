// The audio module's flows: convert, compress, the tag editor and disc rips, each with its activity
// test and what it keeps across restarts.
import { CONVERT_FLOW_PERSISTENCE, isPlainObject, type FlowPersistenceRule, type FlowRecord } from "../../flows/flow-persistence";
import type { FlowDefinition } from "../../flows/flow-store";
import { convertActive } from "../../flows/run-state";
import { isMetadataWriting, metadataState, ripState } from "./flow-state";

export function sanitizeRipFlow(loaded: FlowRecord): FlowRecord {
  const r: FlowRecord = { ...loaded, progress: null, dvdProgress: null };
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

const METADATA_FLOW_PERSISTENCE: FlowPersistenceRule = {
  keys: ["step", "writeMode", "outputFolder", "outputFormat", "oggCodec", "createBackup", "dryRun", "history"],
  sanitizeOnLoad: (loaded) => ({ ...loaded, ...(loaded.step === "editor" || loaded.step === "review-write" ? { step: "pick-files" } : {}) }),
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
