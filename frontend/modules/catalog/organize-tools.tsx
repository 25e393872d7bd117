// The Organize stage's tools: match loudness, trim edge silence, rename by template, fix metadata.
// Each sends one apply on the common tool rules (busy state, result with undo, shortening the stored
// scan result, marking what it did).
import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { Card, CardHeader, CardPanel, CardTitle } from "../../kit/card";
import { commonPathRoot, pathRelativeToRoot } from "../../kit/path-display";
import { DataTable, type DataTableColumn } from "../../kit/data-table";
import { useDraftInput } from "../../kit/input";
import { PathLink } from "../../kit/page-components";
import { Progress } from "../../kit/progress";
import { formatCount } from "../../services/format";
import { useT } from "../../services/i18n-provider";
import { useApplyState, type ToolProps } from "./cleanup-tools";
import { onCatalogEngineEvent, catalogEngineApi } from "./catalog-engine";
import { Notice } from "./library";
import { LoudnessTargetControls } from "./loudness-controls";
import { journalBase, loadCatalogSettings, type LoudnessTargetId } from "./settings";
import { catalogErrorText } from "./catalog-messages";
import { kindOfPath, markCatalogApplied } from "./tools";
import type { CatalogBatchResult, CatalogScanResult, ClusterLink, LoudnessMeasurement, MetadataDiff, MetadataProposal, RenamePlan, RenamePlanRow, RenameTemplate, TrimSilenceFinding } from "./types";
import { CatalogUndoPanel } from "./undo-panel";

type Progress = { completed: number; total: number; currentPath?: string };

function useProgressEvent(event: string, active: boolean): Progress | null {
  const [p, setP] = useState<Progress | null>(null);
  useEffect(() => {
    if (!active) return setP(null);
    return onCatalogEngineEvent(event, (payload) => setP(payload as Progress));
  }, [event, active]);
  return p;
}

function ProgressCard({ title, p }: { title: string; p: Progress | null }) {
  if (!p) return null;
  return (
    <Card>
      <CardHeader>
        <CardTitle>{title}</CardTitle>
      </CardHeader>
      <CardPanel>
        <p>{`${p.completed}/${p.total}`}</p>
        {p.currentPath ? <code className="catalog-code ph-no-capture">{p.currentPath}</code> : null}
        <Progress value={p.total > 0 ? (p.completed / p.total) * 100 : 0} aria-label={title} />
      </CardPanel>
    </Card>
  );
}

/** The scan result without the findings of the paths sent (whether or not each succeeded). */
function withoutSent(result: CatalogScanResult | null, key: "loudness" | "trimSilence" | "metadataProposals", sent: readonly string[]): CatalogScanResult | null {
  if (!result) return null;
  const gone = new Set(sent);
  return { ...result, [key]: ((result[key] ?? []) as { path: string }[]).filter((f) => !gone.has(f.path)) };
}

/** The scan result with each renamed file's new path wherever the old one stood. */
export function withRenames(result: CatalogScanResult | null, renames: ReadonlyMap<string, string>): CatalogScanResult | null {
  if (!result || renames.size === 0) return result;
  const to = <T extends { path: string }>(x: T): T => (renames.has(x.path) ? { ...x, path: renames.get(x.path)! } : x);
  return {
    ...result,
    files: result.files.map(to),
    clusters: result.clusters.map((c) => ({ ...c, members: c.members.map(to) })),
    junk: result.junk.map(to),
    loudness: result.loudness.map(to),
    trimSilence: result.trimSilence?.map(to),
    metadataProposals: result.metadataProposals.map(to),
  };
}

function BatchOutcome({ state, label, onUndone }: { state: ReturnType<typeof useApplyState<CatalogBatchResult>>; label?: string; onUndone?: () => void }) {
  const t = useT();
  if (state.result) {
    const r = state.result;
    return <CatalogUndoPanel applied={r.ok} failed={r.failed} skipped={r.skipped} undoJournalPath={r.undoJournalPath} recoveryErrors={r.recoveryErrors} undoLabel={label} error={state.error} onUndone={onUndone} />;
  }
  return state.error ? (
    <Notice tone="error" title={t("catalog.applyFailed")}>
      {state.error}
    </Notice>
  ) : null;
}

const oneDecimal = (v: number | null, unit: string) => (v === null || v === undefined ? "-" : `${v.toFixed(1)} ${unit}`);
/** A file's other names (a hard link's other name, a symbolic link to it): the review lists each file
 * once, and a tool changes it once, every name still leading to it. */
function LinkNotes({ links }: { links?: ClusterLink[] }) {
  const t = useT();
  return (
    <>
      {(links ?? []).map((l) => (
        <div key={l.path} className="text-xs text-muted-foreground" data-link={l.path}>
          {t(l.linkKind === "hard link" ? "catalog.tools.alsoHardLink" : "catalog.tools.alsoSymbolicLink", { path: l.path })}
        </div>
      ))}
    </>
  );
}

function FilePath({ path, links }: { path: string; links?: ClusterLink[] }) {
  return (
    <>
      <PathLink path={path} />
      <LinkNotes links={links} />
    </>
  );
}

// Missing values sort below every number.
const sortValue = (v: number | null) => (v === null || v === undefined ? Number.NEGATIVE_INFINITY : v);

export function LoudnessTool({ findings, scanResult, onResultChanged, ask, onStage }: ToolProps<LoudnessMeasurement> & { onStage?: (paths: string[]) => void }) {
  const t = useT();
  const settings = useMemo(() => loadCatalogSettings(), []);
  const [target, setTarget] = useState<{ id: LoudnessTargetId; lufs: number }>({ id: settings.loudnessTarget, lufs: settings.loudnessTargetLufs });
  const [reencode, setReencode] = useState(!settings.preferReplayGain);
  const measured = useMemo(() => findings.filter((f) => f.integratedLufs !== null), [findings]);
  const [selection, setSelection] = useState<Record<string, boolean>>({});
  useEffect(() => setSelection(Object.fromEntries(measured.map((f) => [f.path, true]))), [measured]);
  const state = useApplyState<CatalogBatchResult>("loudness");
  const progress = useProgressEvent("loudness-progress", state.busy);
  const columns = useMemo<DataTableColumn<LoudnessMeasurement>[]>(
    () => [
      { id: "path", header: t("catalog.column.path"), accessorFn: (r) => r.path, meta: { cellClassName: "ph-no-capture" }, cell: ({ row }) => <FilePath path={row.original.path} links={row.original.links} /> },
      { id: "integrated", header: t("catalog.loudness.integrated"), accessorFn: (r) => sortValue(r.integratedLufs), cell: ({ row }) => oneDecimal(row.original.integratedLufs, "LUFS") },
      { id: "lra", header: t("catalog.loudness.lra"), accessorFn: (r) => sortValue(r.loudnessRangeLu), cell: ({ row }) => oneDecimal(row.original.loudnessRangeLu, "LU") },
      { id: "peak", header: t("catalog.loudness.truePeak"), accessorFn: (r) => sortValue(r.truePeakDbtp), cell: ({ row }) => oneDecimal(row.original.truePeakDbtp, "dBTP") },
      { id: "note", header: t("catalog.column.note"), accessorFn: (r) => r.note ?? r.error ?? "", cell: ({ row }) => (row.original.note ? row.original.note : <span className="text-destructive">{row.original.error}</span>) },
    ],
    [t],
  );
  if (findings.length === 0 && !state.result) return <p className="catalog-empty-line">{t("catalog.loudness.noneHelp")}</p>;
  const missing = findings.length - measured.length;
  const selected = measured.filter((f) => selection[f.path]).map((f) => f.path);
  const apply = async () => {
    // Re-encoding rewrites the audio of every file, and tags are written into every file: either is confirmed first.
    if (!(await ask(t(reencode ? "catalog.loudness.confirmReencode" : "catalog.loudness.confirmTags", { count: selected.length })))) return;
    await state.run(
      "cleanup-loudness-apply",
      () => catalogEngineApi.applyLoudness({ plan: { reencode, writeReplayGain: !reencode, target: target.id, targetLufs: target.lufs, paths: selected }, ...journalBase() }),
      async (result) => {
        // The catalog knows what was done before the lists are read again.
        if (result.ok > 0) await markCatalogApplied({ appliedPaths: selected }).catch(() => {});
        onResultChanged(withoutSent(scanResult, "loudness", selected));
      },
    );
  };
  return (
    <div className="catalog-tool" data-tool="loudness">
      {missing > 0 ? (
        findings.every((f) => /ffmpeg not found/i.test(f.error ?? "")) ? (
          <Notice tone="warning" title={t("catalog.loudness.noFfmpegTitle")}>
            {t("catalog.loudness.noFfmpeg")}
          </Notice>
        ) : (
          <Notice tone="warning" title={t("catalog.loudness.unmeasured", { n: formatCount(missing), total: formatCount(findings.length) })}>
            {t("catalog.loudness.seeNote")}
          </Notice>
        )
      ) : null}
      <div className="catalog-row catalog-toolbar">
        <span>{t("catalog.loudness.target")}</span>
        <LoudnessTargetControls target={target.id} lufs={target.lufs} disabled={state.busy} onChange={(id, lufs) => setTarget({ id, lufs })} />
        <label className="catalog-check" title={t("catalog.loudness.reencodeTitle")}>
          <input type="checkbox" checked={reencode} onChange={(e) => setReencode(e.target.checked)} /> {t("catalog.loudness.reencode")}
        </label>
        <Button disabled={state.busy || selected.length === 0 || measured.length === 0} onClick={() => void apply()}>
          {state.busy ? t("catalog.applying") : t("catalog.applyTo", { count: selected.length })}
        </Button>
        {onStage ? (
          <Button variant="outline" disabled={state.busy || selected.length === 0} onClick={() => onStage(selected)}>
            {t("catalog.loudness.stage", { count: selected.length })}
          </Button>
        ) : null}
      </div>
      {reencode ? (
        <p className="text-sm text-warning-foreground">
          {`⚠ ${t("catalog.loudness.reencodeWarning")}`}
        </p>
      ) : null}
      {state.busy ? <ProgressCard title={t("catalog.loudness.applying")} p={progress} /> : null}
      <BatchOutcome state={state} onUndone={() => onResultChanged(scanResult)} />
      <DataTable
        className="catalog-table"
        columns={columns}
        data={findings}
        getRowId={(r) => r.path}
        enableRowSelection={(r) => r.integratedLufs !== null}
        rowSelection={selection}
        onRowSelectionChange={setSelection}
        enableGlobalFilter
        globalFilterPlaceholder={t("catalog.loudness.search")}
        emptyMessage={t("catalog.loudness.none")}
      />
    </div>
  );
}

export function TrimSilenceTool({ findings, scanResult, onResultChanged }: ToolProps<TrimSilenceFinding>) {
  const t = useT();
  const [selection, setSelection] = useState<Record<string, boolean>>({});
  useEffect(() => setSelection(Object.fromEntries(findings.filter((f) => f.shouldTrim).map((f) => [f.path, true]))), [findings]);
  const state = useApplyState<CatalogBatchResult>("trim-silence");
  const progress = useProgressEvent("trim-silence-progress", state.busy);
  const seconds = (v: number | null) => (v === null || v === undefined ? "-" : `${v.toFixed(2)} s`);
  const columns = useMemo<DataTableColumn<TrimSilenceFinding>[]>(
    () => [
      { id: "path", header: t("catalog.column.path"), accessorFn: (r) => r.path, meta: { cellClassName: "ph-no-capture" }, cell: ({ row }) => <FilePath path={row.original.path} links={row.original.links} /> },
      { id: "leading", header: t("catalog.trim.leading"), accessorFn: (r) => sortValue(r.leadingSec), cell: ({ row }) => seconds(row.original.leadingSec) },
      { id: "trailing", header: t("catalog.trim.trailing"), accessorFn: (r) => sortValue(r.trailingSec), cell: ({ row }) => seconds(row.original.trailingSec) },
      { id: "note", header: t("catalog.column.note"), accessorFn: (r) => r.note ?? r.error ?? "" },
    ],
    [t],
  );
  if (findings.length === 0 && !state.result) return <p className="catalog-empty-line">{t("catalog.trim.noneHelp")}</p>;
  const selected = findings.filter((f) => f.shouldTrim && selection[f.path]).map((f) => f.path);
  const apply = async () => {
    await state.run(
      "cleanup-trim-silence-apply",
      () => catalogEngineApi.applyTrimSilence({ plan: { paths: selected }, ...journalBase() }),
      async (result) => {
        // The catalog knows what was done before the lists are read again.
        if (result.ok > 0) await markCatalogApplied({ appliedPaths: (result.results ?? []).filter((r) => r.ok && r.path).map((r) => r.path!) }).catch(() => {});
        onResultChanged(withoutSent(scanResult, "trimSilence", selected));
      },
    );
  };
  return (
    <div className="catalog-tool" data-tool="trim_silence">
      <div className="catalog-row catalog-toolbar">
        <span>{t("catalog.trim.help")}</span>
        <Button disabled={state.busy || selected.length === 0} onClick={() => void apply()}>
          {state.busy ? t("catalog.trim.trimming") : t("catalog.trim.apply", { n: formatCount(selected.length) })}
        </Button>
      </div>
      {state.busy ? <ProgressCard title={t("catalog.plan.trimmingSilence")} p={progress} /> : null}
      <BatchOutcome state={state} onUndone={() => onResultChanged(scanResult)} />
      <DataTable
        className="catalog-table"
        columns={columns}
        data={findings}
        getRowId={(r) => r.path}
        enableRowSelection={(r) => r.shouldTrim}
        rowSelection={selection}
        onRowSelectionChange={setSelection}
        enableGlobalFilter
        globalFilterPlaceholder={t("catalog.trim.search")}
        emptyMessage={t("catalog.trim.none")}
      />
    </div>
  );
}

const RENAME_TOKENS = ["{originalName}", "{ext}", "{title}", "{artist}", "{albumArtist}", "{album}", "{year}", "{trackNumber}", "{discNumber}", "{genre}", "{bitrate}", "{date}", "{parentDir}"];
const PAGE = 100;

/** Above this many files a rename asks first. */
export const RENAME_CONFIRM_ABOVE = 5;
const RENAME_KINDS = ["audio", "image", "video", "file"] as const;
type RenameKind = (typeof RENAME_KINDS)[number] | "";

/** The files a rename takes: of one kind (as `kindOfPath` tells it) and under one folder, when given. */
export function renameScope(files: readonly string[], kind: RenameKind, folder: string): string[] {
  const under = folder.trim().replace(/[\\/]+$/, "");
  return files.filter((f) => (!kind || kindOfPath(f) === kind) && (!under || f.startsWith(`${under}/`) || f.startsWith(`${under}\\`)));
}

/**
 * The plan's rows as the review lists them: the renames first, then the rows that need the user (a
 * warning), then the files that keep their names; each group in the engine's order. A library where
 * most files keep their names would otherwise hide its few renames pages deep.
 */
export function renameReviewOrder(rows: readonly RenamePlanRow[]): RenamePlanRow[] {
  const rank = (r: RenamePlanRow) => (r.warning ? 1 : r.changed ? 0 : 2);
  return rows.map((r, i) => ({ r, i })).sort((a, b) => rank(a.r) - rank(b.r) || a.i - b.i).map(({ r }) => r);
}

/** The plan after an apply: renamed rows show their new name, left as they are. */
export function planAfterRenames(plan: RenamePlan, renames: ReadonlyMap<string, string>): RenamePlan {
  return { ...plan, rows: plan.rows.map((r) => (renames.has(r.inputPath) ? { inputPath: renames.get(r.inputPath)!, outputPath: renames.get(r.inputPath)!, changed: false } : r)) };
}

/**
 * A template field: the text reaches the tool when typing pauses, the field is left or a button is
 * pressed; the input holds what is typed itself, so a key re-renders nothing.
 */
function TemplateField({ label, placeholder, value, onCommit }: { label: string; placeholder?: string; value: string; onCommit: (text: string) => void }) {
  const draft = useDraftInput(value, onCommit);
  return (
    <label className="catalog-field">
      <span>{label}</span>
      <input className="catalog-input" placeholder={placeholder} {...draft} />
    </label>
  );
}

const VERBATIM = { whiteSpace: "pre-wrap" } as const;

// The rename's template and scope, the plan previewed from them, and its apply and undo.
function useRenameTool({ findings: allFiles, scanResult, onResultChanged, ask }: ToolProps<string>) {
  const t = useT();
  const [template, setTemplate] = useState<RenameTemplate>(() => ({ ...loadCatalogSettings().renameTemplate, outputRoot: "" }));
  const [plan, setPlan] = useState<RenamePlan | null>(null);
  const [planning, setPlanning] = useState(false);
  const [page, setPage] = useState(0);
  const [kind, setKind] = useState<RenameKind>("");
  const [folder, setFolder] = useState("");
  const applied = useRef<ReadonlyMap<string, string>>(new Map());
  const state = useApplyState<CatalogBatchResult>("rename");
  const files = renameScope(allFiles, kind, folder);
  const changed = plan?.rows.filter((r) => r.changed).length ?? 0;
  const warned = plan?.rows.filter((r) => r.warning).length ?? 0;
  // A file the template cannot name carries a warning and stays as it is: it is not taken off the others.
  const toApply = plan?.rows.filter((r) => r.changed && !r.warning) ?? [];
  const preview = async () => {
    setPlanning(true);
    state.setError(null);
    try {
      const next = await catalogEngineApi.planRename({ files, template, autoResolveCollisions: true });
      setPlan({ ...next, rows: renameReviewOrder(next.rows) });
      setPage(0);
    } catch (e) {
      state.setError(catalogErrorText(e, "cleanup-rename-plan", t));
    } finally {
      setPlanning(false);
    }
  };
  const apply = async () => {
    if (toApply.length > RENAME_CONFIRM_ABOVE && !(await ask(t("catalog.rename.confirm", { count: toApply.length })))) return;
    await state.run(
      "cleanup-rename-apply",
      () => catalogEngineApi.applyRename({ rows: toApply, ...journalBase() }),
      async (result) => {
        const done = (result.results ?? []).filter((r) => r.ok && r.inputPath && r.outputPath);
        const renames = new Map(done.map((r) => [r.inputPath!, r.outputPath!]));
        applied.current = renames;
        setPlan((current) => (current ? planAfterRenames(current, renames) : current));
        // The catalog knows what was done before the lists are read again.
        if (result.ok > 0) await markCatalogApplied({ appliedPaths: done.map((r) => r.inputPath!) }).catch(() => {});
        onResultChanged(withRenames(scanResult, renames));
      },
    );
  };
  // An undo gives the files their old names back: the lists and the plan follow.
  const undone = () => {
    const back = new Map([...applied.current].map(([from, to]) => [to, from]));
    applied.current = new Map();
    setPlan((current) => (current ? planAfterRenames(current, back) : current));
    onResultChanged(withRenames(scanResult, back));
  };
  // A new scope makes the previewed plan stale.
  const chooseKind = (next: RenameKind) => (setKind(next), setPlan(null));
  const chooseFolder = (next: string) => (setFolder(next), setPlan(null));
  return { template, setTemplate, plan, planning, page, setPage, kind, chooseKind, folder, chooseFolder, state, changed, warned, toApply, preview, apply, undone };
}

type RenameToolModel = ReturnType<typeof useRenameTool>;

export function RenameTool(props: ToolProps<string>) {
  const t = useT();
  const rename = useRenameTool(props);
  if (props.findings.length === 0) return <p className="catalog-empty-line">{t("catalog.rename.noFiles")}</p>;
  const { plan, state } = rename;
  return (
    <div className="catalog-tool" data-tool="rename">
      <RenameTemplateCard rename={rename} />
      {plan ? <p>{t("catalog.rename.summary", { changed: rename.changed, warned: rename.warned, collisions: plan.unresolvedCollisions.length })}</p> : null}
      {state.result ? <BatchOutcome state={state} label={t("catalog.rename.undo")} onUndone={rename.undone} /> : state.error ? <Notice tone="error" title={t("catalog.rename.error")}>{state.error}</Notice> : null}
      {plan ? <RenamePlanTable rows={plan.rows} page={rename.page} setPage={rename.setPage} /> : null}
    </div>
  );
}

function RenameTemplateCard({ rename }: { rename: RenameToolModel }) {
  const t = useT();
  const { template, setTemplate, plan, planning, state, toApply } = rename;
  const field = (key: "filenameTemplate" | "folderTemplate" | "outputRoot", label: string, placeholder?: string) => (
    <TemplateField label={label} placeholder={placeholder} value={template[key] ?? ""} onCommit={(text) => setTemplate((current) => ({ ...current, [key]: text }))} />
  );
  const toggle = (key: "asciiOnly" | "underscoreSpaces" | "lowercase", label: string) => (
    <label className="catalog-check">
      <input type="checkbox" checked={template[key] === true} onChange={(e) => setTemplate({ ...template, [key]: e.target.checked })} /> {label}
    </label>
  );
  return (
    <Card>
      <CardHeader>
        <CardTitle>{t("catalog.rename.template")}</CardTitle>
      </CardHeader>
      <CardPanel className="catalog-form">
        {field("filenameTemplate", t("catalog.rename.filename"))}
        {field("folderTemplate", t("catalog.rename.folder"), "{albumArtist}/{album}")}
        {field("outputRoot", t("catalog.rename.outputRoot"), t("catalog.rename.outputRootHint"))}
        <div className="catalog-row">
          <label className="catalog-field">
            <span>{t("catalog.rename.limitKind")}</span>
            <select className="catalog-select" value={rename.kind} onChange={(e) => rename.chooseKind(e.target.value as RenameKind)}>
              <option value="">{t("catalog.rename.everyKind")}</option>
              {RENAME_KINDS.map((k) => (
                <option key={k} value={k}>
                  {t(k === "file" ? "catalog.rename.otherKind" : `catalog.category.${k}`)}
                </option>
              ))}
            </select>
          </label>
          <label className="catalog-field">
            <span>{t("catalog.rename.limitFolder")}</span>
            <input className="catalog-input" placeholder={t("catalog.rename.everyFolder")} value={rename.folder} onChange={(e) => rename.chooseFolder(e.target.value)} />
          </label>
        </div>
        <div className="catalog-row">
          {toggle("asciiOnly", t("catalog.rename.asciiOnly"))}
          {toggle("underscoreSpaces", t("catalog.rename.underscoreSpaces"))}
          {toggle("lowercase", t("catalog.rename.lowercase"))}
        </div>
        <div className="catalog-row" aria-label={t("catalog.rename.tokens")}>
          <span className="text-sm">{t("catalog.rename.tokens")}</span>
          {RENAME_TOKENS.map((token) => (
            <code key={token} className="catalog-pill">
              {token}
            </code>
          ))}
        </div>
        <div className="catalog-row">
          <Button variant="outline" disabled={planning || state.busy} onClick={() => void rename.preview()}>
            {planning ? t("catalog.rename.planning") : t("catalog.rename.preview")}
          </Button>
          {plan ? (
            <Button disabled={state.busy || toApply.length === 0} onClick={() => void rename.apply()}>
              {state.busy ? t("catalog.applying") : t("catalog.rename.apply", { count: toApply.length })}
            </Button>
          ) : null}
        </div>
      </CardPanel>
    </Card>
  );
}

function RenamePlanTable({ rows, page, setPage }: { rows: RenamePlanRow[]; page: number; setPage: (page: number) => void }) {
  const t = useT();
  const shown = rows.slice(page * PAGE, (page + 1) * PAGE);
  return (
    <>
      <table className="catalog-simple-table">
        <thead>
          <tr>
            <th>{t("catalog.rename.from")}</th>
            <th>{t("catalog.rename.to")}</th>
            <th>{t("catalog.rename.status")}</th>
          </tr>
        </thead>
        <tbody>
          {shown.length === 0 ? (
            <tr>
              <td colSpan={3}>{t("catalog.rename.noRows")}</td>
            </tr>
          ) : (
            shown.map((r) => (
              <tr key={r.inputPath} className="ph-no-capture">
                {/* Names as they are, double and trailing spaces included. */}
                <td style={VERBATIM}>{r.inputPath}</td>
                <td style={VERBATIM}>{r.changed ? r.outputPath : t("catalog.rename.unchanged")}</td>
                <td>
                  {r.warning ? <span className="catalog-pill catalog-pill--warning">{r.warning}</span> : <span className="catalog-pill">{t(r.changed ? "catalog.rename.willRename" : "catalog.rename.noChange")}</span>}
                  {r.note ? <span className="catalog-rename-note"> {r.note}</span> : null}
                </td>
              </tr>
            ))
          )}
        </tbody>
      </table>
      {rows.length > PAGE ? (
        <div className="catalog-row">
          <span>{t("catalog.rename.showing", { from: page * PAGE + 1, to: Math.min(rows.length, (page + 1) * PAGE), total: rows.length })}</span>
          <Button size="sm" variant="outline" disabled={page === 0} onClick={() => setPage(page - 1)}>
            {t("catalog.previous")}
          </Button>
          <Button size="sm" variant="outline" disabled={(page + 1) * PAGE >= rows.length} onClick={() => setPage(page + 1)}>
            {t("catalog.next")}
          </Button>
        </div>
      ) : null}
    </>
  );
}

/** Above this many files a metadata apply asks first. */
export const METADATA_CONFIRM_ABOVE = 5;

/** Whether a diff is written unless the user says otherwise: guesses from file and folder names are not. */
export const tickedByDefault = (d: MetadataDiff) => d.guess !== true;

/** One entry per proposal with a ticked diff at or above the floor, holding only those diffs. */
export function metadataFixes(
  proposals: readonly MetadataProposal[],
  floor: number,
  ticked: (p: MetadataProposal, d: MetadataDiff) => boolean = (_p, d) => tickedByDefault(d),
): { path: string; fields: Record<string, string | null> }[] {
  return proposals.flatMap((p) => {
    const kept = p.diffs.filter((d) => d.confidence >= floor && ticked(p, d));
    return kept.length > 0 ? [{ path: p.path, fields: Object.fromEntries(kept.map((d) => [d.field, d.proposed])) }] : [];
  });
}

/** A tag value as it is, its white space kept visible (doubled and trailing blanks included). */
function TagValue({ value }: { value: string }) {
  return <span className="catalog-tag-value" style={{ whiteSpace: "pre-wrap" }}>{value}</span>;
}

export function MetadataTool({ findings, scanResult, onResultChanged, ask }: ToolProps<MetadataProposal>) {
  const t = useT();
  const [floor, setFloor] = useState(0.5);
  const [page, setPage] = useState(0);
  // The user's ticks by path and field; a diff not ticked or unticked by hand follows `tickedByDefault`.
  const [ticks, setTicks] = useState<Record<string, boolean>>({});
  const tickKey = (p: MetadataProposal, d: MetadataDiff) => `${p.path}\u0000${d.field}`;
  const ticked = (p: MetadataProposal, d: MetadataDiff) => ticks[tickKey(p, d)] ?? tickedByDefault(d);
  const state = useApplyState<CatalogBatchResult>("metadata");
  const matching = useMemo(() => findings.filter((p) => p.diffs.some((d) => d.confidence >= floor)), [findings, floor]);
  const fixes = metadataFixes(findings, floor, ticked);
  const last = Math.max(0, Math.ceil(matching.length / PAGE) - 1);
  useEffect(() => setPage((p) => Math.min(p, last)), [last]);
  if (findings.length === 0 && !state.result) return <p className="catalog-empty-line">{t("catalog.metadata.none")}</p>;
  const apply = async () => {
    if (fixes.length > METADATA_CONFIRM_ABOVE && !(await ask(t("catalog.metadata.confirm", { count: fixes.length })))) return;
    await state.run(
      "cleanup-metadata-apply",
      () => catalogEngineApi.applyMetadataFixes({ fixes, ...journalBase() }),
      async (result) => {
        const paths = fixes.map((f) => f.path);
        // The catalog knows what was done before the lists are read again.
        if (result.ok > 0) await markCatalogApplied({ appliedPaths: paths }).catch(() => {});
        onResultChanged(withoutSent(scanResult, "metadataProposals", paths));
      },
    );
  };
  const shown = matching.slice(page * PAGE, (page + 1) * PAGE);
  // Each tick says what it writes to which file, the file named by its path under the folder the page's
  // files share: two files of one name in different folders read apart.
  const shownRoot = commonPathRoot(shown.map((p) => p.path));
  return (
    <div className="catalog-tool" data-tool="metadata">
      <Card>
        <CardHeader>
          <CardTitle>{t("catalog.metadata.title")}</CardTitle>
        </CardHeader>
        <CardPanel className="catalog-row">
          <label className="catalog-field">
            <span>{`${t("catalog.metadata.floor")} ${Math.round(floor * 100)}%`}</span>
            <input
              type="range"
              min={0}
              max={1}
              step={0.05}
              value={floor}
              aria-label={t("catalog.metadata.floor")}
              onChange={(e) => {
                setFloor(Number(e.target.value));
                setPage(0);
              }}
            />
          </label>
          <Button disabled={state.busy || fixes.length === 0} onClick={() => void apply()}>
            {state.busy ? t("catalog.applying") : t("catalog.applyTo", { count: fixes.length })}
          </Button>
        </CardPanel>
      </Card>
      <BatchOutcome state={state} onUndone={() => onResultChanged(scanResult)} />
      {matching.length === 0 ? (
        <p className="catalog-empty-line">{t("catalog.metadata.noneAboveFloor")}</p>
      ) : (
        shown.map((p) => (
          <Card key={p.path} className="ph-no-capture">
            <CardHeader>
              <CardTitle>{p.path.split(/[\\/]/).pop()}</CardTitle>
              <p className="text-sm">
                <PathLink path={p.path} />
                {` · ${t("catalog.metadata.meanConfidence", { percent: Math.round(p.meanConfidence * 100) })}`}
              </p>
              <LinkNotes links={p.links} />
            </CardHeader>
            <CardPanel>
              <table className="catalog-simple-table">
                <thead>
                  <tr>
                    <th>{t("catalog.metadata.write")}</th>
                    <th>{t("catalog.metadata.field")}</th>
                    <th>{t("catalog.metadata.current")}</th>
                    <th>{t("catalog.metadata.proposed")}</th>
                    <th>{t("catalog.column.confidence")}</th>
                    <th>{t("catalog.column.reason")}</th>
                  </tr>
                </thead>
                <tbody>
                  {p.diffs.map((d) => (
                    <tr key={d.field} className={d.confidence < floor ? "catalog-faded" : undefined}>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={
                            d.proposed === null
                              ? t("catalog.metadata.clearField", { field: d.field, name: pathRelativeToRoot(shownRoot, p.path) })
                              : t("catalog.metadata.writeField", { field: d.field, value: d.proposed, name: pathRelativeToRoot(shownRoot, p.path) })
                          }
                          checked={ticked(p, d)}
                          disabled={state.busy || d.confidence < floor}
                          onChange={(e) => setTicks((current) => ({ ...current, [tickKey(p, d)]: e.target.checked }))}
                        />
                      </td>
                      <td>{d.field}</td>
                      <td>{d.current === null ? t("catalog.metadata.empty") : <TagValue value={d.current} />}</td>
                      <td>{d.proposed === null ? t("catalog.metadata.empty") : <TagValue value={d.proposed} />}</td>
                      <td>{`${Math.round(d.confidence * 100)}%`}</td>
                      <td>{d.reason}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {p.warnings.length > 0 ? (
                <ul className="catalog-list">
                  {p.warnings.map((w, i) => (
                    <li key={i}>{w}</li>
                  ))}
                </ul>
              ) : null}
            </CardPanel>
          </Card>
        ))
      )}
      {matching.length > PAGE ? (
        <div className="catalog-row">
          <span>{t("catalog.metadata.showing", { from: page * PAGE + 1, to: Math.min(matching.length, (page + 1) * PAGE), total: formatCount(matching.length) })}</span>
          <Button size="sm" variant="outline" disabled={page === 0} onClick={() => setPage(page - 1)}>
            {t("catalog.previous")}
          </Button>
          <Button size="sm" variant="outline" disabled={page >= last} onClick={() => setPage(page + 1)}>
            {t("catalog.next")}
          </Button>
        </div>
      ) : null}
    </div>
  );
}
