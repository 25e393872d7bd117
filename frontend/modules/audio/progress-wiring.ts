// The audio engine's events and notices written into the audio stores: each convert wizard's run takes
// the progress of its own run (the shared run writer), the disc rips and the tag editor take theirs,
// and a fatal error of the engine ends whichever of them was at work with its sentence.
import { appClosing } from "../../sidecar/app-closing";
import { convertState } from "../../flows/convert-state";
import type { FlowStore } from "../../flows/flow-store";
import { runProgressWriter } from "../../flows/progress-wiring";
import { isRunCancelled } from "../../flows/run-state";
import { humanizeErrorMessage, logAppError } from "../../services/errors";
import type { EngineClient } from "../../sidecar/client";
import { subscribeEngineNotices } from "../../sidecar/runtime";
import { isMetadataWriting, metadataState, ripState, type RipStoreState } from "./flow-state";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
/** An event's count, 0 when it gives none. */
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
/** An event's record as the store keeps it; anything but a record is none. */
const record = <T,>(v: unknown): T | null => (isObject(v) ? (v as T) : null);

/**
 * Wires the audio engine's events and notices into the audio stores (`runs`: the stores of the convert
 * wizards, each taking the progress of its own run); returns the teardown.
 */
export function wireAudioProgress(
  client: EngineClient,
  stores: { runs: readonly FlowStore[]; metadata: FlowStore; rip: FlowStore },
): () => void {
  const { runs, metadata, rip } = stores;
  const writer = runProgressWriter(runs, { totals: true });

  const onFatal = (payload: unknown) => {
    logAppError("audio-sidecar-fatal", payload);
    // The window closing ends the engine: its runs stay under way, to be read as interrupted.
    if (appClosing()) return;
    const p = isObject(payload) ? payload : null;
    const text = p && ("detail" in p || "message" in p) ? String(p.detail ?? p.message ?? "") : "";
    const sentence = humanizeErrorMessage(text);
    for (const convert of runs) {
      const state = convertState(convert);
      const convertBusy = state.flag("isPreparingBatch") || state.flag("isStartingRun") || state.flag("isCancellingConversion") || state.get("step") === "progress";
      if (convertBusy && !isRunCancelled(convert)) state.setMany({ runtimeError: sentence, step: "results" });
    }
    if (isMetadataWriting(metadata)) metadataState(metadata).set("errorMessage", sentence);
    const batch: unknown = ripState(rip).get("batchRipState");
    const ripStep = ripState(rip).get("step");
    if ((isObject(batch) && batch.running === true) || ripStep === "reading-disc" || ripStep === "ripping") ripState(rip).set("runtimeError", sentence);
  };

  const unsubscribes = [
    client.on("conversion-progress", writer.progress),
    client.on("worker-stats", writer.workers),
    client.on("rip-progress", (p) => ripState(rip).set("progress", record<NonNullable<RipStoreState["progress"]>>(p))),
    client.on("dvd-rip-progress", (p) => ripState(rip).set("dvdProgress", record<NonNullable<RipStoreState["dvdProgress"]>>(p))),
    client.on("rip-track-complete", (payload) => {
      const track = isObject(payload) ? record<RipStoreState["trackResults"][number]>(payload.track) : null;
      if (!track) return;
      ripState(rip).set("trackResults", (current) => {
        const list = Array.isArray(current) ? [...current] : [];
        const at = list.findIndex((t) => isObject(t) && t.number === track.number);
        if (at >= 0) list[at] = track;
        else list.push(track);
        return list;
      });
    }),
    client.on("metadata-write-progress", (payload) => {
      const p = isObject(payload) ? payload : {};
      metadataState(metadata).set("writeProgress", { completed: count(p.completed), total: count(p.total) });
    }),
    client.on("tag-scan-progress", (payload) => {
      const p = isObject(payload) ? payload : {};
      metadataState(metadata).set("scanned", count(p.scanned));
      metadataState(metadata).set("total", count(p.total));
    }),
    client.on("batch-rip-update", (p) => ripState(rip).set("batchRipState", record<NonNullable<RipStoreState["batchRipState"]>>(p))),
    subscribeEngineNotices((notice) => {
      if (notice.moduleId === "audio") onFatal(notice.detail !== undefined ? { message: notice.message, detail: notice.detail } : { message: notice.message });
    }),
  ];
  return () => {
    writer.stop();
    unsubscribes.forEach((u) => u());
  };
}
