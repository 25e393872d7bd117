// The video controls of a watch's plan in the Watchdog's plan editor: the output target editor over the
// watch's own targets.
import { useState } from "react";
import type { WatchPlanControlsProps } from "../module-manifest";
import type { VideoTarget } from "./formats";
import { VideoOutputTargetEditor } from "./target-editor";

/** The fields of a video watch's plan these controls edit. */
interface VideoWatchPlan {
  targets: VideoTarget[];
  [field: string]: unknown;
}

export interface VideoTargetsChange {
  targets: VideoTarget[];
  active: string | null;
}

/** A copy of a target after the list, with a new id and " copy" after its label; it becomes the active one. */
export function withDuplicatedTarget(targets: VideoTarget[], id: string): VideoTargetsChange {
  const source = targets.find((t) => t.id === id);
  if (!source) return { targets, active: null };
  const copy = { ...structuredClone(source), id: crypto.randomUUID(), label: `${source.label} copy` };
  return { targets: [...targets, copy], active: copy.id };
}

/** The list without a target; the last one stays. The first remaining target becomes the active one. */
export function withoutTarget(targets: VideoTarget[], id: string): VideoTargetsChange {
  if (targets.length <= 1) return { targets, active: null };
  const rest = targets.filter((t) => t.id !== id);
  return { targets: rest, active: rest[0]?.id ?? null };
}

export default function VideoWatchControls({ output, onChange }: WatchPlanControlsProps) {
  const targets = (output.plan as VideoWatchPlan).targets;
  const [chosen, setChosen] = useState<string | null>(null);
  // The active target: the chosen one while it exists, else the first.
  const active = targets.find((t) => t.id === chosen) ?? targets[0] ?? null;
  const setTargets = (change: (targets: VideoTarget[]) => VideoTarget[]) =>
    onChange((o) => ({ ...o, plan: { ...(o.plan as VideoWatchPlan), targets: change((o.plan as VideoWatchPlan).targets) } }));
  return (
    <VideoOutputTargetEditor
      targets={targets}
      activeTargetId={active?.id ?? null}
      setActiveTargetId={setChosen}
      activeTarget={active}
      updateActiveTarget={(change) => {
        if (!active) return;
        setTargets((list) => list.map((t) => (t.id === active.id ? change(t) : t)));
      }}
      duplicateTarget={(id) => {
        const next = withDuplicatedTarget(targets, id);
        setTargets(() => next.targets);
        if (next.active) setChosen(next.active);
      }}
      removeTarget={(id) => {
        const next = withoutTarget(targets, id);
        setTargets(() => next.targets);
        setChosen(next.active);
      }}
    />
  );
}
