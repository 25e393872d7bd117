// The audio controls of a watch's plan in the Watchdog's plan editor: the output formats card over the
// watch's own plan, and whether same-name inputs are converted once.
import { Switch } from "../../kit/controls";
import type { WatchPlanControlsProps } from "../module-manifest";
import { useT } from "../../services/i18n-provider";
import { AudioOutputFormatsCard, type AudioOutputFormatsCardProps } from "./controls/output-formats-card";

/** The fields of an audio watch's plan these controls edit. */
interface AudioWatchPlan {
  outputFormats: string[];
  dedupeInputs: boolean;
  outputChannelMode?: string;
  outputQuality?: number;
  outputEncodingByFormat?: Record<string, unknown>;
  loudnessNormalize?: string;
  loudnessTargetLufs?: number;
  trimSilence?: string;
}

export default function AudioWatchControls({ output, onChange }: WatchPlanControlsProps) {
  const t = useT();
  const plan = output.plan as AudioWatchPlan;
  const audio = (change: (plan: AudioWatchPlan) => AudioWatchPlan) => onChange((o) => ({ ...o, plan: change(o.plan as AudioWatchPlan) }));
  const set = (patch: Partial<AudioWatchPlan>) => audio((p) => ({ ...p, ...patch }));
  return (
    <>
      <AudioOutputFormatsCard
        outputFormats={plan.outputFormats}
        toggleOutputFormat={(id) =>
          audio((p) => {
            if (!p.outputFormats.includes(id)) return { ...p, outputFormats: [...p.outputFormats, id] };
            return p.outputFormats.length > 1 ? { ...p, outputFormats: p.outputFormats.filter((f) => f !== id) } : p;
          })
        }
        outputChannelMode={(plan.outputChannelMode ?? "source") as AudioOutputFormatsCardProps["outputChannelMode"]}
        setOutputChannelMode={(outputChannelMode) => set({ outputChannelMode })}
        outputQuality={plan.outputQuality ?? 6}
        outputEncodingByFormat={(plan.outputEncodingByFormat ?? {}) as AudioOutputFormatsCardProps["outputEncodingByFormat"]}
        setFormatEncoding={(format, encoding) =>
          audio((p) => ({ ...p, outputEncodingByFormat: { ...p.outputEncodingByFormat, [format]: { ...(p.outputEncodingByFormat?.[format] as object | undefined), ...encoding } } }))
        }
        loudnessNormalize={(plan.loudnessNormalize ?? "off") as NonNullable<AudioOutputFormatsCardProps["loudnessNormalize"]>}
        setLoudnessNormalize={(loudnessNormalize) => set({ loudnessNormalize })}
        loudnessTargetLufs={plan.loudnessTargetLufs ?? -14}
        setLoudnessTargetLufs={(loudnessTargetLufs) => set({ loudnessTargetLufs })}
        trimSilence={(plan.trimSilence ?? "off") as NonNullable<AudioOutputFormatsCardProps["trimSilence"]>}
        setTrimSilence={(trimSilence) => set({ trimSilence })}
      />
      <div className="watchdog-field">
        <label className="watchdog-switch">
          <Switch checked={plan.dedupeInputs} onCheckedChange={(dedupeInputs: boolean) => set({ dedupeInputs })} />
          <span>{t("watchdog.plan.dedupe")}</span>
        </label>
        <p className="watchdog-field__help">{plan.dedupeInputs ? t("watchdog.plan.dedupeOn") : t("watchdog.plan.dedupeOff")}</p>
      </div>
    </>
  );
}
