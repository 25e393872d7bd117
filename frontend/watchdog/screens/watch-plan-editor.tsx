// A watch's own convert plan, edited with the modules' own cards: which input formats a folder scan
// takes, and the output formats and options of the watch's module. The plan belongs to the watch;
// the modules' settings pages never change it.
import { lazy, Suspense, useState, type ComponentType } from "react";
import { AUDIO_INPUT_GROUP_LABELS, type AudioInputGroup } from "../../formats/formats.generated";
import { Switch } from "../../kit/controls";
import { watchOutputControls, type WatchOutputControlsProps } from "../../modules/registry";
import { useT } from "../../services/i18n-provider";
import { InputFormatFilter } from "../../wizard/input-format-filter";
import { allIncludeFormats, newUuid, type AudioWatchPlan, type PicturesWatchPlan, type VideoWatchPlan, type Watch, type WatchModule } from "../model";

type Update = (update: (watch: Watch) => Watch) => void;

type AudioControlsProps = WatchOutputControlsProps["audio"];
type PictureAdvancedSettings = WatchOutputControlsProps["pictures"]["advanced"];
type VideoTarget = NonNullable<WatchOutputControlsProps["video"]["activeTarget"]>;

// Each module's output controls, as its manifest lends them (loaded with the first watch of the module).
function lentControls<Id extends keyof WatchOutputControlsProps>(id: Id): ComponentType<WatchOutputControlsProps[Id]> {
  return lazy(async () => {
    const load = watchOutputControls(id);
    if (!load) throw new Error(`The ${id} module lends no output controls.`);
    return load();
  });
}
const AudioOutputFormatsCard = lentControls("audio");
const PictureOutputFormatsCard = lentControls("pictures");
const VideoOutputTargetEditor = lentControls("video");

/** The input format ids a module offers. */
export function offeredInputFormats(module: WatchModule): readonly string[] {
  return allIncludeFormats(module);
}

/** A chip's click: the id added to or removed from the watch's formats. */
export function toggledIncludeFormat(formats: readonly string[], id: string): string[] {
  return formats.includes(id) ? formats.filter((f) => f !== id) : [...formats, id];
}

export function WatchInputFormatFilter({ watch, onUpdate }: { watch: Watch; onUpdate: Update }) {
  const t = useT();
  const offered = offeredInputFormats(watch.module);
  const selected = watch.input.includeFormats.filter((f) => offered.includes(f));
  const setFormats = (change: (formats: readonly string[]) => string[]) => onUpdate((w) => ({ ...w, input: { ...w.input, includeFormats: change(w.input.includeFormats) } }));
  const description = watch.module === "audio" ? t("watchdog.formats.audioHelp") : watch.module === "pictures" ? t("watchdog.formats.picturesHelp") : t("watchdog.formats.videoHelp");
  return (
    <InputFormatFilter
      title={t("watchdog.formats.title")}
      description={description}
      formats={offered}
      selectedFormats={selected}
      allSelected={selected.length === offered.length}
      noneSelected={watch.input.includeFormats.length === 0}
      formatLabel={(f) => (watch.module === "audio" ? (AUDIO_INPUT_GROUP_LABELS[f as AudioInputGroup] ?? f).toUpperCase() : f.toUpperCase())}
      onToggle={(id) => setFormats((formats) => toggledIncludeFormat(formats, id))}
      onSelectAll={() => setFormats(() => [...offered])}
      onClear={() => setFormats(() => [])}
      allLabel={t("watchdog.formats.all")}
      noneLabel={t("watchdog.formats.none")}
    />
  );
}

/** The pictures card's record, read from the plan (and the output's folder layout). */
export function pictureAdvancedOf(watch: Watch): PictureAdvancedSettings {
  const plan = watch.output.plan as PicturesWatchPlan;
  const first = plan.outputFormats[0];
  const qualityByFormat = plan.qualityByFormat ?? (first ? { [first]: plan.quality } : {});
  return {
    resize: plan.resize,
    quality: plan.quality,
    qualityByFormat,
    metadata: plan.metadata,
    watermark: plan.watermark,
    color: plan.color,
    autoRotate: plan.autoRotate,
    rename: plan.rename,
    conflict: plan.onConflict,
    preserveStructure: watch.output.preserveStructure,
  } as unknown as PictureAdvancedSettings;
}

/** The card's record written back: the folder layout to the output, the rest to the plan ("ask" as "rename"). */
export function withPictureAdvanced(watch: Watch, advanced: PictureAdvancedSettings): Watch {
  const plan = watch.output.plan as PicturesWatchPlan;
  const { conflict, preserveStructure, ...rest } = advanced;
  const next: PicturesWatchPlan = { ...plan, ...(rest as unknown as Partial<PicturesWatchPlan>), onConflict: conflict === "ask" ? "rename" : conflict };
  return { ...watch, output: { ...watch.output, preserveStructure, plan: next } };
}

export interface VideoTargetsChange {
  targets: VideoWatchPlan["targets"];
  active: string | null;
}

/** A copy of a target after the list, with a new id and " copy" after its label; it becomes the active one. */
export function withDuplicatedTarget(targets: VideoWatchPlan["targets"], id: string): VideoTargetsChange {
  const source = targets.find((t) => t.id === id);
  if (!source) return { targets, active: null };
  const copy = { ...structuredClone(source), id: newUuid(), label: `${source.label} copy` };
  return { targets: [...targets, copy], active: copy.id };
}

/** The list without a target; the last one stays. The first remaining target becomes the active one. */
export function withoutTarget(targets: VideoWatchPlan["targets"], id: string): VideoTargetsChange {
  if (targets.length <= 1) return { targets, active: null };
  const rest = targets.filter((t) => t.id !== id);
  return { targets: rest, active: rest[0]?.id ?? null };
}

const withPlan = <P,>(watch: Watch, change: (plan: P) => P): Watch => ({ ...watch, output: { ...watch.output, plan: change(watch.output.plan as P) as Watch["output"]["plan"] } });

function AudioPlanEditor({ watch, onUpdate }: { watch: Watch; onUpdate: Update }) {
  const t = useT();
  const plan = watch.output.plan as AudioWatchPlan;
  const audio = (change: (plan: AudioWatchPlan) => AudioWatchPlan) => onUpdate((w) => withPlan<AudioWatchPlan>(w, change));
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
        outputChannelMode={(plan.outputChannelMode ?? "source") as AudioControlsProps["outputChannelMode"]}
        setOutputChannelMode={(outputChannelMode) => set({ outputChannelMode })}
        outputQuality={plan.outputQuality ?? 6}
        outputEncodingByFormat={(plan.outputEncodingByFormat ?? {}) as AudioControlsProps["outputEncodingByFormat"]}
        setFormatEncoding={(format, encoding) =>
          audio((p) => ({ ...p, outputEncodingByFormat: { ...p.outputEncodingByFormat, [format]: { ...(p.outputEncodingByFormat?.[format] as object | undefined), ...encoding } } }))
        }
        loudnessNormalize={(plan.loudnessNormalize ?? "off") as NonNullable<AudioControlsProps["loudnessNormalize"]>}
        setLoudnessNormalize={(loudnessNormalize) => set({ loudnessNormalize })}
        loudnessTargetLufs={plan.loudnessTargetLufs ?? -14}
        setLoudnessTargetLufs={(loudnessTargetLufs) => set({ loudnessTargetLufs })}
        trimSilence={(plan.trimSilence ?? "off") as NonNullable<AudioControlsProps["trimSilence"]>}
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

function PicturesPlanEditor({ watch, onUpdate }: { watch: Watch; onUpdate: Update }) {
  const plan = watch.output.plan as PicturesWatchPlan;
  return (
    <PictureOutputFormatsCard
      outputFormats={plan.outputFormats}
      setOutputFormats={(outputFormats) => {
        if (outputFormats.length > 0) onUpdate((w) => withPlan<PicturesWatchPlan>(w, (p) => ({ ...p, outputFormats })));
      }}
      advanced={pictureAdvancedOf(watch)}
      setAdvanced={(change) => onUpdate((w) => withPictureAdvanced(w, change(pictureAdvancedOf(w))))}
    />
  );
}

function VideoPlanEditor({ watch, onUpdate }: { watch: Watch; onUpdate: Update }) {
  const targets = (watch.output.plan as VideoWatchPlan).targets;
  const [chosen, setChosen] = useState<string | null>(null);
  // The active target: the chosen one while it exists, else the first.
  const active = targets.find((t) => t.id === chosen) ?? targets[0] ?? null;
  const setTargets = (change: (targets: VideoWatchPlan["targets"]) => VideoWatchPlan["targets"]) =>
    onUpdate((w) => withPlan<VideoWatchPlan>(w, (p) => ({ ...p, targets: change(p.targets) })));
  return (
    <VideoOutputTargetEditor
      targets={targets as unknown as VideoTarget[]}
      activeTargetId={active?.id ?? null}
      setActiveTargetId={setChosen}
      activeTarget={active as unknown as VideoTarget | null}
      updateActiveTarget={(change) => {
        if (!active) return;
        setTargets((list) => list.map((t) => (t.id === active.id ? (change(t as unknown as VideoTarget) as unknown as typeof t) : t)));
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

export function WatchPlanEditor({ watch, onUpdate }: { watch: Watch; onUpdate: Update }) {
  const editor =
    watch.module === "pictures" ? (
      <PicturesPlanEditor watch={watch} onUpdate={onUpdate} />
    ) : watch.module === "video" ? (
      <VideoPlanEditor key={watch.id} watch={watch} onUpdate={onUpdate} />
    ) : (
      <AudioPlanEditor watch={watch} onUpdate={onUpdate} />
    );
  return <Suspense fallback={null}>{editor}</Suspense>;
}
