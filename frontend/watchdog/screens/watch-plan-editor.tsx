// A watch's own convert plan, edited with the modules' own controls: which input formats a folder scan
// takes, and the output formats and options of the watch's module. The plan belongs to the watch;
// the modules' settings pages never change it.
import { lazy, Suspense, type ComponentType } from "react";
import { moduleById, watchPlanControls, type WatchOutputPlan, type WatchPlanControlsProps } from "../../modules/registry";
import type { TranslationKey, Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { InputFormatFilter } from "../../wizard/input-format-filter";
import { allIncludeFormats, type Watch, type WatchModule, type WatchPlan } from "../model";
import { moduleLabel } from "./editor-state";

type Update = (update: (watch: Watch) => Watch) => void;

/** The input format ids a module offers. */
export function offeredInputFormats(module: WatchModule): readonly string[] {
  return allIncludeFormats(module);
}

/** A chip's click: the id added to or removed from the watch's formats. */
export function toggledIncludeFormat(formats: readonly string[], id: string): string[] {
  return formats.includes(id) ? formats.filter((f) => f !== id) : [...formats, id];
}

/** The format filter's help: the module's own sentence ("watchdog.formats.<id>Help") where it has one, else the general one naming the module. */
export function formatFilterHelp(t: Translator, module: string): string {
  const own = `watchdog.formats.${module}Help` as TranslationKey;
  const text = t(own);
  return text !== own ? text : t("watchdog.formats.moduleHelp", { module: moduleLabel(t, module) });
}

export function WatchInputFormatFilter({ watch, onUpdate }: { watch: Watch; onUpdate: Update }) {
  const t = useT();
  const offered = offeredInputFormats(watch.module);
  const selected = watch.input.includeFormats.filter((f) => offered.includes(f));
  const setFormats = (change: (formats: readonly string[]) => string[]) => onUpdate((w) => ({ ...w, input: { ...w.input, includeFormats: change(w.input.includeFormats) } }));
  const description = formatFilterHelp(t, watch.module);
  const label = moduleById(watch.module)?.convert?.watch.inputs.label;
  return (
    <InputFormatFilter
      title={t("watchdog.formats.title")}
      description={description}
      formats={offered}
      selectedFormats={selected}
      allSelected={selected.length === offered.length}
      noneSelected={watch.input.includeFormats.length === 0}
      formatLabel={(f) => (label ? label(f, t) : f).toUpperCase()}
      onToggle={(id) => setFormats((formats) => toggledIncludeFormat(formats, id))}
      onSelectAll={() => setFormats(() => [...offered])}
      onClear={() => setFormats(() => [])}
      allLabel={t("watchdog.formats.all")}
      noneLabel={t("watchdog.formats.none")}
    />
  );
}

// Each module's plan controls, as its manifest's convert part lends them (loaded with the first watch of the module).
const lent = new Map<string, ComponentType<WatchPlanControlsProps>>();
function lentControls(id: string): ComponentType<WatchPlanControlsProps> {
  let controls = lent.get(id);
  if (!controls) {
    controls = lazy(async () => {
      const load = watchPlanControls(id);
      if (!load) throw new Error(`The ${id} module lends no plan controls.`);
      return load();
    });
    lent.set(id, controls);
  }
  return controls;
}

export function WatchPlanEditor({ watch, onUpdate }: { watch: Watch; onUpdate: Update }) {
  const Controls = lentControls(watch.module);
  const onChange = (change: (output: WatchOutputPlan) => WatchOutputPlan) =>
    onUpdate((w) => {
      const next = change({ plan: w.output.plan, preserveStructure: w.output.preserveStructure });
      return { ...w, output: { ...w.output, plan: next.plan as WatchPlan, preserveStructure: next.preserveStructure } };
    });
  return (
    <Suspense fallback={null}>
      <Controls key={watch.id} output={{ plan: watch.output.plan, preserveStructure: watch.output.preserveStructure }} onChange={onChange} />
    </Suspense>
  );
}
