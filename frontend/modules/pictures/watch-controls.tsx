// The picture controls of a watch's plan in the Watchdog's plan editor: the output formats card over
// the watch's own plan and its output's folder layout.
import type { WatchOutputPlan, WatchPlanControlsProps } from "../module-manifest";
import type { PictureAdvancedSettings } from "./formats";
import { PictureOutputFormatsCard } from "./output-settings";
import { watchPictureSettings, type PicturesWatchPlan } from "./watch-convert";

/** The card's record, read from the plan (and the output's folder layout). */
export function pictureAdvancedOf(output: WatchOutputPlan): PictureAdvancedSettings {
  const plan = output.plan as PicturesWatchPlan;
  const first = plan.outputFormats[0];
  const qualityByFormat = plan.qualityByFormat ?? (first ? { [first]: plan.quality } : {});
  return { ...watchPictureSettings(plan), qualityByFormat, preserveStructure: output.preserveStructure } as unknown as PictureAdvancedSettings;
}

/** The card's record written back: the folder layout to the output, the rest to the plan ("ask" as "rename"). */
export function withPictureAdvanced(output: WatchOutputPlan, advanced: PictureAdvancedSettings): WatchOutputPlan {
  const { conflict, preserveStructure, ...rest } = advanced;
  return { preserveStructure, plan: { ...(output.plan as PicturesWatchPlan), ...rest, onConflict: conflict === "ask" ? "rename" : conflict } };
}

export default function PicturesWatchControls({ output, onChange }: WatchPlanControlsProps) {
  const plan = output.plan as PicturesWatchPlan;
  return (
    <PictureOutputFormatsCard
      outputFormats={plan.outputFormats}
      setOutputFormats={(outputFormats) => {
        if (outputFormats.length > 0) onChange((o) => ({ ...o, plan: { ...(o.plan as PicturesWatchPlan), outputFormats } }));
      }}
      advanced={pictureAdvancedOf(output)}
      setAdvanced={(change) => onChange((o) => withPictureAdvanced(o, change(pictureAdvancedOf(o))))}
    />
  );
}
