// What an engine found while planning a batch, as the review shows it: which findings are shown (some
// only in advanced mode, some never), which hold the start (blockers, and files that will fail until
// the user drops them or converts anyway), in which order, and the "Before you convert" notice.
import { AlertTriangleIcon, ChevronDownIcon, ChevronRightIcon, InfoIcon, OctagonAlertIcon } from "lucide-react";
import { useState } from "react";
import { Button } from "../kit/button";
import { formatCount } from "../services/format";
import { translateEn, type TranslationKey, type Translator } from "../services/i18n";
import { pathBaseName } from "../services/paths";
import { useT } from "../services/i18n-provider";
import type { ReviewRow } from "./records";
import "./findings-panel.css";

export interface PlanFinding {
  severity: "blocker" | "warning" | "info";
  code: string;
  rowId?: string;
  field?: string;
  message: string;
  /** The source file the finding is about, when the engine names it. */
  path?: string;
  /** The output format's name, where the finding is about what it cannot hold. */
  format?: string;
  /** The frames or pages the finding counts. */
  count?: number;
}

export const FINDING_TITLES: Readonly<Record<string, string>> = {
  "codec-container-incompatible": "Codec and container are incompatible",
  "lossy-to-lossy": "Lossy audio will be re-encoded",
  "loop-tags-unsupported": "Loop tags will be lost",
  "loop-tags-deferred": "Loop tags not fully checked",
  "cover-art-stripped": "Cover art will be removed",
  "metadata-fields-dropped": "Metadata fields may be dropped",
  "icc-profile-stripped": "Color profile will be removed",
  "alpha-channel-lost": "Transparency will be lost",
  "animation-lost": "Animation will be lost",
  "interlaced-source": "Interlaced video will be deinterlaced",
  "pages-lost": "Only the first page will be converted",
  "subtitle-styling-lost": "Subtitle styling will be lost",
  "sample-rate-forced": "Sample rate will be changed",
  "channels-mixed-down": "Channels will be mixed down",
  "estimated-size-large": "Output may be large",
  "estimated-size-larger-than-source": "Output will be larger than source",
  "unsupported-output-format": "Output format is unsupported",
  "ffmpeg-not-found": "ffmpeg is missing",
  "midi-requires-soundfont": "MIDI needs a SoundFont",
  "in-place-overwrite-risk": "Input could be overwritten",
  "duration-very-long": "Source is very long",
  "malformed-source-tags": "Source metadata is malformed",
  "free-disk-space-low": "Disk space is low",
  "output-volume-readonly": "Output volume is read-only",
  "source-missing": "Source file is missing",
  "source-empty": "Source file is empty",
  "source-damaged": "Source file is damaged",
  "output-path-too-long": "Output path is too long",
  "batch-very-large": "Batch is very large",
  "unreadable-source": "Source cannot be read",
  "no-video-stream": "Source has no video",
  "zero-duration": "Source reports no duration",
  "name-shortened": "Output name shortened",
  "toolchain-changed": "FFmpeg changed since the batch was prepared",
  "loudness-normalize-enabled": "Loudness will be normalized",
  "trim-silence-enabled": "Silence will be trimmed",
  "audio-process-loop-best-effort": "Loop points may shift",
  "plan-warning": "Note from planning",
  "lossy-reencode": "Video will be re-encoded",
  "audio-reencode": "Audio will be re-encoded",
  "subtitles-dropped": "Subtitles will be dropped",
  "subtitles-burned": "Subtitles will be burned in",
  "hdr-signalling-changed": "HDR signalling may change",
  "hardware-encoder-fallback": "Hardware encoder unavailable",
  "resize-upscale": "Output will upscale the source",
  "frame-rate-forced": "Frame rate will be changed",
  "trim-split-many-outputs": "Trim will create multiple outputs",
};

/**
 * The findings about one file whose sentence the page says itself, in the user's language, naming the
 * file (the engine's sentence is English); a finding of another code, or of no known file, keeps the
 * engine's sentence.
 */
const FILE_MESSAGES = new Set([
  "source-missing", "source-empty", "source-damaged", "lossy-to-lossy", "alpha-channel-lost", "animation-lost", "pages-lost",
  "output-path-too-long", "name-shortened", "estimated-size-larger-than-source", "no-video-stream", "zero-duration", "interlaced-source",
  "subtitle-styling-lost", "unreadable-source",
]);

const WITH_FORMAT = new Set(["alpha-channel-lost"]);
const WITH_COUNT = new Set(["animation-lost", "pages-lost"]);

const ALWAYS_HIDDEN = new Set(["in-place-overwrite-risk"]);
const ROW_FAILURE_CODES = new Set(["source-empty", "source-missing", "source-damaged"]);
const ADVANCED_ONLY = new Set([
  "lossy-to-lossy", "estimated-size-larger-than-source", "estimated-size-large", "cover-art-stripped", "metadata-fields-dropped",
  "sample-rate-forced", "loop-tags-unsupported", "loop-tags-deferred", "batch-very-large", "midi-requires-soundfont",
  // the video engine's
  "lossy-reencode", "audio-reencode", "subtitles-burned", "hdr-signalling-changed", "hardware-encoder-fallback", "resize-upscale",
  "frame-rate-forced",
]);

const SEVERITY: Readonly<Record<PlanFinding["severity"], { label: TranslationKey; count: TranslationKey }>> = {
  blocker: { label: "findings.severity.blocker", count: "findings.count.blocker" },
  warning: { label: "findings.severity.warning", count: "findings.count.warning" },
  info: { label: "findings.severity.info", count: "findings.count.info" },
};

/** The setting a finding is about, by the engine's field id; an id the page does not know is not shown. */
const FIELD_KEYS: Readonly<Record<string, TranslationKey>> = {
  input: "findings.field.input",
  outputFormats: "review.stat.outputFormats",
  outputDir: "output.saveFolder",
  outputFile: "results.column.output",
  metadata: "findings.field.metadata",
  color: "findings.field.color",
};

/** A finding's title in the user's language; a code the page does not know reads as its words. */
export const findingTitle = (code: string, t: Translator = translateEn) =>
  FINDING_TITLES[code] ? t(`findings.code.${code}` as TranslationKey) : code.replace(/-/g, " ");

/** The file a finding is about: the path it names, else its row's source. */
export type FindingFileOf = (finding: PlanFinding) => string | undefined;

/** A finding's sentence in the user's language where the page has one for its code and knows its file, else the engine's. */
export function findingMessage(f: PlanFinding, fileOf: FindingFileOf = (x) => x.path, t: Translator = translateEn): string {
  const file = FILE_MESSAGES.has(f.code) ? fileOf(f) : undefined;
  if (!file) return f.message;
  const values = { file: pathBaseName(file) || file };
  // The sentences that name the format or the count, where the engine gave them. A lost animation or
  // pages name the output format that loses them: the same file's outputs in other formats keep them.
  const format = typeof f.format === "string" && f.format ? f.format : undefined;
  if (format && WITH_FORMAT.has(f.code)) return t(`findings.message.${f.code}.format` as TranslationKey, { ...values, format });
  if (typeof f.count === "number" && Number.isFinite(f.count) && WITH_COUNT.has(f.code))
    return format
      ? t(`findings.message.${f.code}.count.format` as TranslationKey, { ...values, count: f.count, format })
      : t(`findings.message.${f.code}.count` as TranslationKey, { ...values, count: f.count });
  return t(`findings.message.${f.code}` as TranslationKey, values);
}

/** The engine's findings as records; anything that is not one is left out. */
export function readFindings(value: unknown): PlanFinding[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (f): f is PlanFinding =>
      typeof f === "object" && f !== null && ["blocker", "warning", "info"].includes((f as PlanFinding).severity) && typeof (f as PlanFinding).code === "string",
  ).map(({ path, ...f }) => ({ ...f, message: typeof f.message === "string" ? f.message : "", ...(typeof path === "string" && path ? { path } : {}) }));
}

const skippedRows = (rows: readonly ReviewRow[]) => new Set(rows.filter((r) => r.decision === "skip").map((r) => r.id));

/** The findings that count: never the always-hidden ones, nor those of a row decided "skip". */
export function gateFindings(findings: readonly PlanFinding[], rows: readonly ReviewRow[]): PlanFinding[] {
  const skipped = skippedRows(rows);
  return findings.filter((f) => !ALWAYS_HIDDEN.has(f.code) && !(f.rowId && skipped.has(f.rowId)));
}

/** The findings shown: those that count, and in simple mode none of the advanced-only codes. */
export function visibleFindings(findings: readonly PlanFinding[], rows: readonly ReviewRow[], mode: string): PlanFinding[] {
  return gateFindings(findings, rows).filter((f) => mode === "advanced" || !ADVANCED_ONLY.has(f.code));
}

export const isRowFailure = (f: PlanFinding) => f.severity === "warning" && ROW_FAILURE_CODES.has(f.code);
export const rowFailureRowIds = (findings: readonly PlanFinding[]) =>
  new Set(findings.filter((f) => !ALWAYS_HIDDEN.has(f.code) && isRowFailure(f) && f.rowId).map((f) => f.rowId!));
const rank = (f: PlanFinding) => (f.severity === "blocker" ? 0 : isRowFailure(f) ? 1 : f.severity === "warning" ? 2 : 3);

/** Why the start waits for the findings, or null: a blocker, or files that will fail and are not yet answered. */
export function findingsHoldStart(gate: readonly PlanFinding[], failuresAcknowledged: boolean): "blocker" | "row-failures" | null {
  if (gate.some((f) => f.severity === "blocker")) return "blocker";
  if (!failuresAcknowledged && gate.some(isRowFailure)) return "row-failures";
  return null;
}

interface FindingGroup {
  id: string;
  severity: PlanFinding["severity"];
  code: string;
  field?: string;
  count: number;
  messages: { text: string; count: number }[];
}

/** Sorted by rank (blockers, row failures, warnings, info; stable), then grouped by severity, code and field. */
export function groupFindings(findings: readonly PlanFinding[], message: (f: PlanFinding) => string = (f) => f.message): FindingGroup[] {
  const sorted = findings.map((f, i) => [f, i] as const).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([f]) => f);
  const groups = new Map<string, FindingGroup>();
  for (const f of sorted) {
    const id = [f.severity, f.code, f.field ?? ""].join("\u0000");
    const group = groups.get(id) ?? { id, severity: f.severity, code: f.code, ...(f.field ? { field: f.field } : {}), count: 0, messages: [] };
    group.count += 1;
    const text = message(f);
    const same = group.messages.find((m) => m.text === text);
    if (same) same.count += 1;
    else group.messages.push({ text, count: 1 });
    groups.set(id, group);
  }
  return [...groups.values()];
}

export function findingsSummaryText(blockers: number, warnings: number, infos: number, groups: number, t: Translator = translateEn): string {
  const part = (n: number, s: PlanFinding["severity"]) => (n > 0 ? t(SEVERITY[s].count, { count: n, n: formatCount(n) }) : null);
  const parts = [part(blockers, "blocker"), part(warnings, "warning"), part(infos, "info")].filter(Boolean);
  const g = t("findings.groups", { count: groups, n: formatCount(groups) });
  return parts.length > 0 ? t("findings.across", { parts: parts.join(" · "), groups: g }) : g;
}

const ICONS = { blocker: OctagonAlertIcon, warning: AlertTriangleIcon, info: InfoIcon } as const;
const SHOWN_GROUPS = 50;
const MORE_GROUPS = 100;

export interface FindingsPanelProps {
  findings: readonly PlanFinding[];
  /** Outputs still waiting on a conflict decision. */
  pendingConflictCount?: number;
  /** A bulk conflict decision is being applied. */
  conflictActionsBusy?: boolean;
  onRenameAllConflicts?: () => void;
  onSkipAllConflicts?: () => void;
  onOverwriteAllConflicts?: () => void;
  onChangeOutputFolder?: () => void;
  /** Files that will fail; 0 counts the row failures among the findings. */
  rowFailureCount?: number;
  rowFailuresAcknowledged?: boolean;
  onDropRowFailures?: () => void;
  onAcknowledgeRowFailures?: () => void;
  /** The review's rows, whose sources name the files of the findings tied to them. */
  rows?: readonly ReviewRow[];
  /** The module's words for its files that will fail (its pictures), in place of "file" and "files". */
  failureTexts?: { willFail(count: number): string; showOne: string; showMany: string };
}

/** The "Before you convert" notice above the review table. A missing handler hides its button. */
export function FindingsPanel(props: FindingsPanelProps) {
  const t = useT();
  const { findings, pendingConflictCount = 0, conflictActionsBusy = false, rowFailureCount = 0, rowFailuresAcknowledged = false } = props;
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState(SHOWN_GROUPS);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const sorted = findings.filter((f) => !ALWAYS_HIDDEN.has(f.code));
  const sources = new Map((props.rows ?? []).map((r) => [r.id, r.inputFile]));
  const fileOf: FindingFileOf = (f) => f.path ?? (f.rowId ? sources.get(f.rowId) : undefined);
  const groups = groupFindings(sorted, (f) => findingMessage(f, fileOf, t));
  const failures = rowFailureCount > 0 ? rowFailureCount : sorted.filter(isRowFailure).length;
  const readOnly = sorted.some((f) => f.severity === "blocker" && f.code === "output-volume-readonly");
  const folderAction = readOnly && props.onChangeOutputFolder !== undefined;
  if (sorted.length === 0 && pendingConflictCount <= 0 && failures === 0 && !folderAction) return null;
  const count = (s: PlanFinding["severity"]) => sorted.filter((f) => f.severity === s).length;
  const severity = count("blocker") > 0 ? "blocker" : pendingConflictCount > 0 || failures > 0 || count("warning") > 0 ? "warning" : "info";
  const Icon = ICONS[severity];
  // Opening the details shows the first groups, with the files that will fail already expanded.
  const openDetails = () => {
    setShown(SHOWN_GROUPS);
    setExpanded(new Set(groups.filter((g) => g.severity === "warning" && ROW_FAILURE_CODES.has(g.code)).map((g) => g.id)));
    setOpen(true);
  };
  const toggleGroup = (id: string) =>
    setExpanded((current) => {
      const next = new Set(current);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const conflictActions = [
    [t("review.renameAll"), props.onRenameAllConflicts],
    [t("review.skipAll"), props.onSkipAllConflicts],
    [t("findings.overwriteAll"), props.onOverwriteAllConflicts],
  ] as const;
  const remaining = groups.length - Math.min(shown, groups.length);
  return (
    <section className={`findings-panel findings-panel--${severity}`} role={severity === "info" ? "status" : "alert"} aria-label={t("findings.beforeYouConvert")}>
      <header className="findings-panel__title">
        <Icon aria-hidden="true" />
        <h2>{t("findings.beforeYouConvert")}</h2>
      </header>
      {pendingConflictCount > 0 ? (
        <div className="findings-panel__notice">
          <p>
            <strong>{t("findings.conflicts", { count: pendingConflictCount, n: formatCount(pendingConflictCount) })}</strong>
            <span>{t("findings.conflictsHint")}</span>
          </p>
          <span className="findings-panel__actions">
            {conflictActions.map(([label, action]) =>
              action ? (
                <Button key={label} size="xs" variant="outline" disabled={conflictActionsBusy} onClick={action}>
                  {label}
                </Button>
              ) : null,
            )}
          </span>
        </div>
      ) : null}
      {folderAction ? (
        <div className="findings-panel__notice">
          <p>
            <strong>{t("findings.notWritable")}</strong>
          </p>
          <span className="findings-panel__actions">
            <Button size="xs" variant="outline" onClick={props.onChangeOutputFolder}>
              {t("findings.changeFolder")}
            </Button>
          </span>
        </div>
      ) : null}
      {failures > 0 ? (
        <div className="findings-panel__notice">
          <p>
            <strong>{props.failureTexts ? props.failureTexts.willFail(failures) : t("findings.willFail", { count: failures, n: formatCount(failures) })}</strong>
            <span>{t("findings.willFailHint")}</span>
          </p>
          <span className="findings-panel__actions">
            {props.onDropRowFailures ? (
              <Button size="xs" variant="outline" onClick={props.onDropRowFailures}>
                {t("findings.drop")}
              </Button>
            ) : null}
            {props.onAcknowledgeRowFailures ? (
              <Button size="xs" variant="outline" disabled={rowFailuresAcknowledged} onClick={props.onAcknowledgeRowFailures}>
                {rowFailuresAcknowledged ? t("findings.willConvertAnyway") : t("findings.convertAnyway")}
              </Button>
            ) : null}
            {!open ? (
              <Button size="xs" variant="ghost" onClick={openDetails}>
                {failures === 1 ? (props.failureTexts?.showOne ?? t("findings.showFile")) : (props.failureTexts?.showMany ?? t("findings.showFiles"))}
              </Button>
            ) : null}
          </span>
        </div>
      ) : null}
      {!open && groups.length > 0 ? <p className="findings-panel__summary">{findingsSummaryText(count("blocker"), count("warning"), count("info"), groups.length, t)}</p> : null}
      {open ? (
        <ul className="findings-panel__groups">
          {groups.slice(0, shown).map((g) => {
            const GroupIcon = ICONS[g.severity];
            const isOpen = expanded.has(g.id);
            return (
              <li key={g.id}>
                <button type="button" className="findings-panel__group" aria-expanded={isOpen} onClick={() => toggleGroup(g.id)}>
                  {isOpen ? <ChevronDownIcon aria-hidden="true" /> : <ChevronRightIcon aria-hidden="true" />}
                  <GroupIcon aria-hidden="true" />
                  <span>{t(SEVERITY[g.severity].label)}</span>
                  <strong>{findingTitle(g.code, t)}</strong>
                  <span>{t(SEVERITY[g.severity].count, { count: g.count, n: formatCount(g.count) })}</span>
                  {g.field && FIELD_KEYS[g.field] ? <span className="findings-panel__field">{t(FIELD_KEYS[g.field])}</span> : null}
                </button>
                {isOpen ? (
                  <ul>
                    {g.messages.map((m) => (
                      <li key={m.text}>
                        {m.text}
                        {m.count > 1 ? ` ${t("findings.occurrences", { n: formatCount(m.count) })}` : ""}
                      </li>
                    ))}
                  </ul>
                ) : null}
              </li>
            );
          })}
          {remaining > 0 ? (
            <li className="findings-panel__more">
              <span>{t("findings.showingGroups", { shown: formatCount(shown), n: formatCount(groups.length) })}</span>
              <Button size="xs" variant="outline" onClick={() => setShown((n) => Math.min(groups.length, n + MORE_GROUPS))}>
                {t("findings.loadMore", { n: formatCount(Math.min(MORE_GROUPS, remaining)) })}
              </Button>
            </li>
          ) : null}
        </ul>
      ) : null}
      {groups.length > 0 ? (
        <Button size="xs" variant="ghost" aria-expanded={open} onClick={() => (open ? setOpen(false) : openDetails())}>
          {open ? t("results.hideDetails") : t("findings.showAll")}
        </Button>
      ) : null}
    </section>
  );
}
