// The output target editor of advanced mode: which target is edited, its container and codec (only those
// the engine can write), quality, web layout, resize, metadata, conflict policy and file name. Every edit
// relabels the target by its container and codec; a target the engine cannot write is corrected to the
// first offered container and codec as soon as it is shown.
import { useEffect, useState } from "react";
import { Badge } from "../../kit/badge";
import { Button } from "../../kit/button";
import { CheckboxField } from "../../kit/checkbox-field";
import { SettingsSectionCard } from "../../kit/page-components";
import type { Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { FieldRow, NativeSelect, TextField } from "./fields";
import {
  clampVideoQuality,
  codecsForContainer,
  VIDEO_CODEC_LABELS,
  VIDEO_CODECS,
  VIDEO_CONTAINER_LABELS,
  VIDEO_CONTAINERS,
  VIDEO_RESIZE_PRESETS,
  videoTargetLabel,
  type ResizeMode,
  type VideoCodec,
  type VideoContainer,
  type VideoTarget,
} from "./formats";

export interface VideoCapabilities {
  containers?: Record<string, { read?: boolean; write?: boolean }>;
  videoCodecs?: Record<string, { softwareEncoders?: string[]; hardwareEncoders?: string[] }>;
}

export interface CapabilityFilter {
  codecs: ReadonlySet<string>;
  containers: ReadonlySet<string>;
}

/** What an engine's capabilities allow: codecs with an encoder, containers it writes; null when it said nothing. */
export function capabilityFilter(caps: VideoCapabilities | null | undefined): CapabilityFilter | null {
  const codecMap = caps?.videoCodecs ?? {};
  const containerMap = caps?.containers ?? {};
  if (Object.keys(codecMap).length === 0 && Object.keys(containerMap).length === 0) return null;
  const codecs = VIDEO_CODECS.filter((c) => (codecMap[c]?.softwareEncoders?.length ?? 0) + (codecMap[c]?.hardwareEncoders?.length ?? 0) > 0);
  const containers = VIDEO_CONTAINERS.filter((c) => containerMap[c]?.write === true);
  return { codecs: new Set(codecs), containers: new Set(containers) };
}

const usableCodecs = (container: string, filter: CapabilityFilter | null) => codecsForContainer(container).filter((c) => !filter || filter.codecs.has(c));

export function offeredContainers(filter: CapabilityFilter | null): VideoContainer[] {
  return VIDEO_CONTAINERS.filter((c) => codecsForContainer(c).length > 0 && (!filter || (filter.containers.has(c) && usableCodecs(c, filter).length > 0)));
}

/** The container and codec the editor shows for a target: its own where offered, else the first offered. */
export function shownContainerAndCodec(target: VideoTarget, filter: CapabilityFilter | null): { container: string; codec: string; options: VideoCodec[] } {
  const offered = offeredContainers(filter);
  const own = target.outputContainer || "mp4";
  const container = offered.includes(own as VideoContainer) ? own : (offered[0] ?? "mp4");
  const options = usableCodecs(container, filter);
  const ownCodec = target.videoCodec?.codec || "h264";
  const codec = options.includes(ownCodec as VideoCodec) ? ownCodec : (options[0] ?? "h264");
  return { container, codec, options };
}

const relabel = (t: VideoTarget): VideoTarget => ({ ...t, label: videoTargetLabel(t.outputContainer, t.videoCodec.codec) });

const RESIZE_MODES: readonly ResizeMode[] = ["none", "fit", "fill", "stretch", "exact", "percent", "preset"];
const SIZED: ReadonlySet<ResizeMode> = new Set(["fit", "fill", "stretch", "exact"]);
const UPSCALE_CHOICE: ReadonlySet<ResizeMode> = new Set(["none", "fit", "percent", "preset"]);

/** Why a target's resize cannot run yet, or null. */
export function resizeIncomplete(target: VideoTarget, t: Translator): string | null {
  const { mode, width, height } = target.resize;
  const sized = (width ?? 0) > 0 && (height ?? 0) > 0;
  if (mode === "fill" && !sized) return t("video.target.fillNeedsSize");
  if ((mode === "stretch" || mode === "exact") && !sized) return t(mode === "stretch" ? "video.target.stretchNeedsSize" : "video.target.exactNeedsSize");
  return null;
}

const parseWhole = (text: string) => Number.parseInt(text, 10);

export interface VideoOutputTargetEditorProps {
  targets: readonly VideoTarget[];
  activeTargetId: string | null;
  setActiveTargetId: (id: string) => void;
  activeTarget: VideoTarget | null;
  updateActiveTarget: (update: (target: VideoTarget) => VideoTarget) => void;
  duplicateTarget: (id: string) => void;
  removeTarget: (id: string) => void;
  /** Asks the engine what it can write; without it every container and codec is offered. */
  loadCapabilities?: () => Promise<VideoCapabilities>;
}

type TargetEdit = (change: (target: VideoTarget) => VideoTarget) => void;

/** What the engine can write, asked once it is offered; null until it answers (everything is offered). */
function useCapabilityFilter(loadCapabilities: (() => Promise<VideoCapabilities>) | undefined): CapabilityFilter | null {
  const [filter, setFilter] = useState<CapabilityFilter | null>(null);
  useEffect(() => {
    if (!loadCapabilities) return;
    let live = true;
    const timer = setTimeout(() => {
      loadCapabilities()
        .then((caps) => {
          const next = capabilityFilter(caps);
          if (live && next) setFilter(next);
        })
        .catch(() => undefined);
    }, 0);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [loadCapabilities]);
  return filter;
}

/** The container and codec shown for the active target; a target the table or the engine does not allow is rewritten to them. */
function useShownTarget(activeTarget: VideoTarget | null, filter: CapabilityFilter | null, updateActiveTarget: VideoOutputTargetEditorProps["updateActiveTarget"]) {
  const shown = activeTarget ? shownContainerAndCodec(activeTarget, filter) : null;
  const mismatch = !!activeTarget && !!shown && (activeTarget.outputContainer !== shown.container || activeTarget.videoCodec.codec !== shown.codec);
  useEffect(() => {
    if (mismatch && shown) updateActiveTarget((target) => relabel({ ...target, outputContainer: shown.container, videoCodec: { ...target.videoCodec, codec: shown.codec } }));
  }, [mismatch, shown?.container, shown?.codec]); // eslint-disable-line react-hooks/exhaustive-deps
  return shown;
}

export function VideoOutputTargetEditor({ targets, activeTargetId, setActiveTargetId, activeTarget, updateActiveTarget, duplicateTarget, removeTarget, loadCapabilities }: VideoOutputTargetEditorProps) {
  const filter = useCapabilityFilter(loadCapabilities);
  const edit: TargetEdit = (change) => updateActiveTarget((target) => relabel(change(target)));
  const shown = useShownTarget(activeTarget, filter, updateActiveTarget);

  const header = (
    <TargetChoiceCard
      targets={targets}
      activeTargetId={activeTargetId}
      setActiveTargetId={setActiveTargetId}
      activeTarget={activeTarget}
      shown={shown}
      filter={filter}
      edit={edit}
      duplicateTarget={duplicateTarget}
      removeTarget={removeTarget}
    />
  );
  if (!activeTarget) return header;
  return (
    <div className="grid gap-3">
      {header}
      <TargetEncodingCard target={activeTarget} edit={edit} />
      <TargetResizeCard target={activeTarget} edit={edit} />
      <TargetOutputFilesCard target={activeTarget} edit={edit} />
    </div>
  );
}

interface TargetChoiceCardProps extends Pick<VideoOutputTargetEditorProps, "targets" | "activeTargetId" | "setActiveTargetId" | "activeTarget" | "duplicateTarget" | "removeTarget"> {
  shown: ReturnType<typeof shownContainerAndCodec> | null;
  filter: CapabilityFilter | null;
  edit: TargetEdit;
}

/** Which target is edited, duplicating and removing it, and its container and codec. */
function TargetChoiceCard({ targets, activeTargetId, setActiveTargetId, activeTarget, shown, filter, edit, duplicateTarget, removeTarget }: TargetChoiceCardProps) {
  const t = useT();
  const many = targets.length > 1;
  return (
    <SettingsSectionCard
      title={t("video.target.title")}
      headerActions={many ? <Badge variant="secondary">{t("video.target.profiles", { count: targets.length })}</Badge> : undefined}
    >
      {many ? (
        <FieldRow label={t("video.target.profile")} htmlFor="video-target-profile">
          <NativeSelect
            id="video-target-profile"
            label={t("video.target.profile")}
            value={activeTargetId ?? ""}
            options={targets.map((target, i) => ({ value: target.id, label: target.label || t("video.target.numbered", { n: i + 1 }) }))}
            onChange={setActiveTargetId}
          />
        </FieldRow>
      ) : null}
      {activeTarget ? (
        <>
          <div className="flex gap-2 py-1">
            <Button size="sm" variant="outline" onClick={() => duplicateTarget(activeTarget.id)}>
              {t("video.target.duplicate")}
            </Button>
            <Button size="sm" variant="outline" disabled={targets.length <= 1} onClick={() => removeTarget(activeTarget.id)}>
              {t("video.target.remove")}
            </Button>
          </div>
          {many ? <p className="video-note">{t("video.target.selectedOnly")}</p> : null}
          <FieldRow label={t("video.target.container")} htmlFor="video-target-container">
            <NativeSelect
              id="video-target-container"
              label={t("video.target.container")}
              value={shown!.container as VideoContainer}
              options={offeredContainers(filter).map((c) => ({ value: c, label: VIDEO_CONTAINER_LABELS[c] }))}
              onChange={(container) =>
                edit((target) => {
                  const options = usableCodecs(container, filter);
                  const codec = options.includes(target.videoCodec.codec as VideoCodec) ? target.videoCodec.codec : (options[0] ?? target.videoCodec.codec);
                  return { ...target, outputContainer: container, videoCodec: { ...target.videoCodec, codec } };
                })
              }
            />
          </FieldRow>
          <FieldRow label={t("video.target.codec")} htmlFor="video-target-codec">
            <NativeSelect
              id="video-target-codec"
              label={t("video.target.codec")}
              value={shown!.codec as VideoCodec}
              options={shown!.options.map((c) => ({ value: c, label: VIDEO_CODEC_LABELS[c] }))}
              onChange={(codec) => edit((target) => ({ ...target, videoCodec: { ...target.videoCodec, codec } }))}
            />
          </FieldRow>
        </>
      ) : (
        <p className="video-note">{t("video.target.selectPreset")}</p>
      )}
    </SettingsSectionCard>
  );
}

/** Quality (a slider and its number) and the web layout. */
function TargetEncodingCard({ target: activeTarget, edit }: { target: VideoTarget; edit: TargetEdit }) {
  const t = useT();
  const quality = clampVideoQuality(activeTarget.videoCodec.qualityValue);
  return (
    <SettingsSectionCard title={t("video.target.encoding")}>
      <FieldRow label={t("video.target.quality")} htmlFor="video-target-quality">
        <input
          type="range"
          aria-label={t("video.target.quality")}
          min={0}
          max={100}
          step={1}
          value={quality}
          className="flex-1"
          onChange={(e) => edit((target) => ({ ...target, videoCodec: { ...target.videoCodec, qualityValue: clampVideoQuality(Number(e.target.value)) } }))}
        />
        <TextField
          id="video-target-quality"
          type="number"
          aria-label={t("video.target.qualityValue")}
          min={0}
          max={100}
          step={1}
          className="max-w-20"
          value={quality}
          onChange={(e) => {
            if (e.target.value.trim() === "") return;
            edit((target) => ({ ...target, videoCodec: { ...target.videoCodec, qualityValue: clampVideoQuality(Number(e.target.value)) } }));
          }}
        />
        <Badge variant="outline">{`${quality}/100`}</Badge>
      </FieldRow>
      <CheckboxField
        variant="inline"
        label={t("video.target.webOptimize")}
        checked={activeTarget.webOptimize}
        onChange={() => edit((target) => ({ ...target, webOptimize: !target.webOptimize }))}
      />
    </SettingsSectionCard>
  );
}

/** The resize mode and the size, percentage or preset it needs, and whether it may enlarge. */
function TargetResizeCard({ target: activeTarget, edit }: { target: VideoTarget; edit: TargetEdit }) {
  const t = useT();
  const { resize } = activeTarget;
  const setResize = (patch: Partial<VideoTarget["resize"]>) =>
    edit((target) => {
      const next = { ...target.resize, ...patch };
      for (const key of Object.keys(patch) as (keyof VideoTarget["resize"])[]) if (patch[key] === undefined) delete next[key];
      return { ...target, resize: next };
    });
  const incomplete = resizeIncomplete(activeTarget, t);
  return (
    <SettingsSectionCard title={t("video.target.resize")}>
      <FieldRow label={t("video.target.resizeMode")} htmlFor="video-target-resize">
        <NativeSelect
          id="video-target-resize"
          label={t("video.target.resizeMode")}
          value={resize.mode}
          options={RESIZE_MODES.map((mode) => ({ value: mode, label: t(`video.target.mode.${mode}`) }))}
          onChange={(mode) => setResize({ mode })}
        />
      </FieldRow>
      {SIZED.has(resize.mode) ? (
        <>
          <FieldRow label={t("video.target.width")} htmlFor="video-target-width">
            <TextField id="video-target-width" type="number" min={1} value={resize.width ?? ""} onChange={(e) => setResize({ width: e.target.value.trim() === "" ? undefined : parseWhole(e.target.value) })} />
          </FieldRow>
          <FieldRow label={t("video.target.height")} htmlFor="video-target-height">
            <TextField id="video-target-height" type="number" min={1} value={resize.height ?? ""} onChange={(e) => setResize({ height: e.target.value.trim() === "" ? undefined : parseWhole(e.target.value) })} />
          </FieldRow>
        </>
      ) : null}
      {resize.mode === "percent" ? (
        <FieldRow label={t("video.target.mode.percent")} htmlFor="video-target-percent">
          <TextField id="video-target-percent" type="number" min={1} max={1000} value={resize.percent ?? 100} onChange={(e) => setResize({ percent: parseWhole(e.target.value) || 100 })} />
        </FieldRow>
      ) : null}
      {resize.mode === "preset" ? (
        <FieldRow label={t("video.target.sizePreset")} htmlFor="video-target-size-preset">
          <NativeSelect id="video-target-size-preset" label={t("video.target.sizePreset")} value={resize.preset ?? "1080p"} options={VIDEO_RESIZE_PRESETS.map((p) => ({ value: p.id as string, label: p.label }))} onChange={(preset) => setResize({ preset })} />
        </FieldRow>
      ) : null}
      {incomplete ? <p className="video-note">{incomplete}</p> : null}
      {UPSCALE_CHOICE.has(resize.mode) ? (
        <CheckboxField variant="inline" label={t("video.target.noUpscale")} checked={resize.noUpscale} onChange={() => setResize({ noUpscale: !resize.noUpscale })} />
      ) : resize.mode === "fill" ? (
        <p className="video-note">{t("video.target.fillEnlarges")}</p>
      ) : (
        <p className="video-note">{t(resize.mode === "stretch" ? "video.target.stretchScales" : "video.target.exactScales")}</p>
      )}
    </SettingsSectionCard>
  );
}

/** Metadata, the conflict policy and the file name template. */
function TargetOutputFilesCard({ target: activeTarget, edit }: { target: VideoTarget; edit: TargetEdit }) {
  const t = useT();
  return (
    <SettingsSectionCard title={t("video.target.outputFiles")}>
      <FieldRow label={t("video.target.metadata")} htmlFor="video-target-metadata">
        <NativeSelect
          id="video-target-metadata"
          label={t("video.target.metadata")}
          value={activeTarget.metadata.mode}
          options={[
            { value: "safe", label: t("video.target.metadataSafe") },
            { value: "keep-all", label: t("video.target.metadataKeepAll") },
            { value: "strip-all", label: t("video.target.metadataStripAll") },
          ]}
          onChange={(mode) => edit((target) => ({ ...target, metadata: { ...target.metadata, mode } }))}
        />
      </FieldRow>
      <FieldRow label={t("video.target.conflict")} htmlFor="video-target-conflict">
        <NativeSelect
          id="video-target-conflict"
          label={t("video.target.conflict")}
          value={activeTarget.conflict === "ask" ? "" : activeTarget.conflict}
          options={[
            { value: "rename", label: t("video.target.conflictRename") },
            { value: "overwrite", label: t("video.target.conflictOverwrite") },
            { value: "skip", label: t("video.target.conflictSkip") },
          ]}
          onChange={(conflict) => edit((target) => ({ ...target, conflict }))}
        />
      </FieldRow>
      <FieldRow label={t("video.target.filenameTemplate")} htmlFor="video-target-template">
        <TextField
          id="video-target-template"
          className="video-text-field--mono"
          spellCheck={false}
          value={activeTarget.rename.template}
          onChange={(e) => edit((target) => ({ ...target, rename: { ...target.rename, template: e.target.value } }))}
        />
      </FieldRow>
    </SettingsSectionCard>
  );
}
