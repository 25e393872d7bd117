// The Clean Up stage's tools: duplicates (one decision per group) and junk (a confidence threshold).
// Each sends one apply, shows its result with the undo, shortens the stored scan result and marks
// what it did in the catalog.
import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { Card, CardDescription, CardHeader, CardPanel, CardTitle } from "../../kit/card";
import { DataTable, type DataTableColumn } from "../../kit/data-table";
import { PathLink } from "../../kit/page-components";
import { MediaPreview } from "../../preview";
import type { Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { useFlowStore } from "../../flows/flow-store";
import { recordApplyEnd, recordApplyStart, type ApplyTool } from "./apply-record";
import { catalogEngineApi } from "./catalog-engine";
import { Notice } from "./library";
import { getCatalogDestructiveAction, holdingFolderOf, journalBase, loadCatalogSettings } from "./settings";
import { binarySize, catalogErrorText, type CatalogTextKey } from "./catalog-messages";
import {
  carriedDecisions,
  clustersDone,
  dedupeActions,
  dedupeLosers,
  initialDecisions,
  junkActions,
  markCatalogApplied,
  pathsGone,
  withClusters,
  withJunk,
  withoutClusters,
  withoutJunk,
  type ClusterDecision,
  type Disposition,
} from "./tools";
import type { CatalogApplyResult, CatalogScanResult, ClusterLink, DuplicateCluster, JunkFinding } from "./types";
import { CatalogUndoPanel } from "./undo-panel";

export interface ToolProps<F> {
  findings: F[];
  scanResult: CatalogScanResult | null;
  onResultChanged: (next: CatalogScanResult | null) => void;
  ask: (question: string) => Promise<boolean>;
}

/**
 * Busy state, result and error of one tool. An apply's end belongs to the module, not to the tool's
 * screen: its record, the stored scan result and the catalog follow it also when the tool was closed or
 * another page is shown by then; only the screen's own state is left alone once the tool is gone.
 */
export function useApplyState<R>(tool: ApplyTool) {
  const t = useT();
  const store = useFlowStore("cleanup");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<R | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  /** Runs one apply: busy meanwhile, its result kept, then `after` (shown or not); a failure becomes the error text. */
  const run = async (context: string, send: () => Promise<R>, after: (result: R) => Promise<void> | void) => {
    setBusy(true);
    setResult(null);
    setError(null);
    // The Jobs page lists the apply while it runs and how it ended, also once the tool is closed.
    const job = recordApplyStart(store, tool);
    let answered = false;
    try {
      const answer = await send();
      answered = true;
      recordApplyEnd(store, job, answer, null);
      if (live.current) setResult(answer);
      await after(answer);
    } catch (e) {
      const text = catalogErrorText(e, context, t);
      if (!answered) recordApplyEnd(store, job, null, text);
      if (live.current) setError(text);
    } finally {
      if (live.current) setBusy(false);
    }
  };
  return { busy, result, error, setError, run };
}

export function PreviewButton({ path, kind }: { path: string; kind: string }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  if (open) {
    const shown = (["audio", "image", "video", "text"] as const).find((k) => k === kind) ?? "auto";
    return (
      <div className="catalog-preview">
        <MediaPreview path={path} kind={shown} compact />
      </div>
    );
  }
  return (
    <Button size="xs" variant="ghost" title={t("catalog.previewPath", { path })} aria-label={t("catalog.previewPath", { path })} onClick={() => setOpen(true)}>
      {t("catalog.preview")}
    </Button>
  );
}

const DISPOSITION_LABELS: Record<Disposition, CatalogTextKey> = {
  recycle: "catalog.dedupe.recycle",
  delete: "catalog.dedupe.delete",
  move: "catalog.dedupe.move",
  skip: "catalog.dedupe.skip",
};

interface MemberRow {
  cluster: DuplicateCluster;
  first: boolean;
  /** A backup copy Save files wrote: listed with its group, never kept in its place nor removed. */
  backup?: boolean;
  /** Another name of a listed file: listed as a link to it, never kept in its place nor removed. */
  link?: ClusterLink;
  path: string;
  sizeBytes?: number;
  bitrate?: number;
  score?: number;
}

const quoted = (s: string) => `"${s}"`;

/** How the engine matched a group, by its strategy id; an id the page does not know reads as its words. */
const STRATEGY_KEYS: Readonly<Record<string, CatalogTextKey>> = {
  "exact-hash": "catalog.strategy.exact",
  exact: "catalog.strategy.exact",
  "audio-fingerprint": "catalog.strategy.audio",
  "video-keyframe-hash": "catalog.strategy.video",
  "perceptual-image-hash": "catalog.strategy.image",
};
export const strategyName = (strategy: string, t: Translator) => (STRATEGY_KEYS[strategy] ? t(STRATEGY_KEYS[strategy]) : strategy.replace(/-/g, " "));
/** A bitrate means something for sound and moving pictures only; a still picture's container reports one too. */
const hasBitrate = (kind: string) => kind === "audio" || kind === "video";

// Each group's decision: what the user chose, under the default disposition it was chosen with. The
// decisions shown and applied are worked out from it in the same render as the groups, so a group is
// never shown (or applied) without its own starting decision: a look-alike group listed by a new result
// reads "Skip group" from its first frame. A new default disposition starts every group over; a shorter
// list (after an apply) keeps the choices made for the groups still listed.
function useDedupeDecisions(clusters: DuplicateCluster[]) {
  const disposition = getCatalogDestructiveAction();
  const [chosen, setChosen] = useState<{ disposition: Disposition; decisions: Record<string, ClusterDecision> }>(() => ({ disposition, decisions: {} }));
  const decisions = useMemo(
    () => (chosen.disposition === disposition ? carriedDecisions(clusters, disposition, chosen.decisions) : initialDecisions(clusters, disposition)),
    [chosen, clusters, disposition],
  );
  const decide = (id: string, patch: Partial<ClusterDecision>) =>
    setChosen((c) => ({ disposition, decisions: { ...(c.disposition === disposition ? c.decisions : {}), [id]: { ...decisions[id], ...patch } } }));
  return { disposition, decisions, decide };
}

type DedupeDecisions = ReturnType<typeof useDedupeDecisions>;

/** One table row per member of a group, then its backup copies and its links. */
function useMemberRows(clusters: DuplicateCluster[]) {
  return useMemo<MemberRow[]>(
    () =>
      clusters.flatMap((c) => [
        ...c.members.map((m, i) => ({ cluster: c, first: i === 0, ...m })),
        ...(c.backupCopies ?? []).map((m) => ({ cluster: c, first: false, backup: true, ...m })),
        ...(c.links ?? []).map((l) => ({ cluster: c, first: false, link: l, path: l.path, sizeBytes: l.sizeBytes })),
      ]),
    [clusters],
  );
}

function useDedupeColumns({ disposition, decisions, decide }: DedupeDecisions) {
  const t = useT();
  return useMemo<DataTableColumn<MemberRow>[]>(
    () => [
      {
        id: "decision",
        size: 150,
        header: t("catalog.dedupe.decision"),
        accessorFn: (r) => r.cluster.id,
        enableGlobalFilter: false,
        cell: ({ row }) =>
          row.original.first ? (
            <select
              className="catalog-select"
              aria-label={t("catalog.dedupe.decisionFor", { id: row.original.cluster.id })}
              value={decisions[row.original.cluster.id]?.disposition ?? disposition}
              onChange={(e) => decide(row.original.cluster.id, { disposition: e.target.value as Disposition })}
            >
              {(Object.keys(DISPOSITION_LABELS) as Disposition[]).map((d) => (
                <option key={d} value={d}>
                  {t(DISPOSITION_LABELS[d])}
                </option>
              ))}
            </select>
          ) : null,
      },
      {
        id: "keep",
        size: 60,
        header: t("catalog.column.keep"),
        accessorFn: (r) => r.path,
        enableGlobalFilter: false,
        cell: ({ row }) =>
          row.original.backup || row.original.link ? null : (
            <input
              type="radio"
              name={`keep-${row.original.cluster.id}`}
              aria-label={t("catalog.dedupe.keepPath", { path: row.original.path })}
              checked={decisions[row.original.cluster.id]?.keepPath === row.original.path}
              onChange={() => decide(row.original.cluster.id, { keepPath: row.original.path })}
            />
          ),
      },
      { id: "preview", size: 90, header: t("catalog.preview"), accessorFn: (r) => r.path, enableGlobalFilter: false, cell: ({ row }) => <PreviewButton path={row.original.path} kind={row.original.cluster.kind} /> },
      {
        id: "path",
        header: t("catalog.column.path"),
        accessorFn: (r) => r.path,
        meta: { cellClassName: "ph-no-capture" },
        cell: ({ row }) => {
          const { cluster, path } = row.original;
          const recommended = !row.original.backup && !row.original.link && cluster.members[cluster.recommendedKeepIndex ?? 0]?.path === path;
          return (
            <div>
              <PathLink path={path} />
              {recommended && cluster.recommendedKeepReason ? <div className="text-xs text-muted-foreground">{cluster.recommendedKeepReason}</div> : null}
              {row.original.backup ? <div className="text-xs text-muted-foreground" data-backup-copy="">{t("catalog.dedupe.backupCopy")}</div> : null}
              {row.original.link ? (
                <div className="text-xs text-muted-foreground" data-link-of={row.original.link.linkOf}>
                  {t(row.original.link.linkKind === "hard link" ? "catalog.dedupe.hardLink" : "catalog.dedupe.symbolicLink", { path: row.original.link.linkOf })}
                </div>
              ) : null}
            </div>
          );
        },
      },
      { id: "strategy", size: 90, header: t("catalog.column.strategy"), accessorFn: (r) => strategyName(r.cluster.strategy, t) },
      { id: "size", size: 80, header: t("catalog.column.size"), accessorFn: (r) => r.sizeBytes ?? -1, cell: ({ row }) => binarySize(row.original.sizeBytes) },
      { id: "bitrate", size: 80, header: t("catalog.column.bitrate"), accessorFn: (r) => r.bitrate ?? -1, cell: ({ row }) => (typeof row.original.bitrate === "number" && hasBitrate(row.original.cluster.kind) ? `${Math.round(row.original.bitrate / 1000)} kbps` : "-") },
      { id: "score", size: 70, header: t("catalog.column.score"), accessorFn: (r) => r.score ?? 0, cell: ({ row }) => (row.original.score ?? 0).toFixed(2) },
    ],
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [decisions, disposition, t],
  );
}

// The apply of the decisions (each kind of removal confirmed first), its note and its undo.
function useDedupeApply({ findings: clusters, scanResult, onResultChanged, ask }: ToolProps<DuplicateCluster>, decisions: Record<string, ClusterDecision>) {
  const t = useT();
  const [verifiedNote, setVerifiedNote] = useState<string | null>(null);
  const settled = useRef<DuplicateCluster[]>([]); // the groups the last apply took off the list
  const state = useApplyState<CatalogApplyResult>("dedupe");
  const apply = async () => {
    const holding = holdingFolderOf();
    const actions = dedupeActions(clusters, decisions, holding);
    const losers = dedupeLosers(clusters, actions);
    const count = (type: string) => actions.filter((a) => a.type === type).reduce((sum, a) => sum + (losers.get(a.clusterId)?.length ?? 0), 0);
    state.setError(null);
    if (actions.some((a) => a.type === "move-others") && !holding) return state.setError(t("catalog.holdingMissing"));
    if (actions.some((a) => a.type === "delete-others") && !(await ask(t("catalog.dedupe.confirmDelete")))) return;
    const moving = count("move-others");
    if (moving > 0 && !(await ask(t("catalog.dedupe.confirmMove", { count: moving, folder: quoted(holding) })))) return;
    // A recycle takes files out of their folders just as a delete does: it is confirmed too.
    const recycling = count("recycle-others");
    if (recycling > 0 && !(await ask(t("catalog.dedupe.confirmRecycle", { count: recycling })))) return;
    await state.run(
      "cleanup-dedupe-apply",
      () => catalogEngineApi.applyDedupe({ actions, clusters: clusters.map((c) => ({ id: c.id, memberPaths: c.members.map((m) => m.path) })), ...journalBase() }),
      async (result) => {
        setVerifiedNote(
          actions.some((a) => a.type === "delete-others") ? t("catalog.dedupe.verifiedNote") : null,
        );
        const acted = [...losers.values()].flat();
        const gone = result.applied > 0 ? await pathsGone(acted, result) : new Set<string>();
        const done = clustersDone(losers, gone);
        settled.current = clusters.filter((c) => done.has(c.id));
        // The catalog knows what was done before the lists are read again.
        if (result.applied > 0) await markCatalogApplied({ appliedPaths: acted.filter((p) => gone.has(p)) }).catch(() => {});
        onResultChanged(withoutClusters(scanResult, done));
      },
    );
  };
  const undone = () => onResultChanged(withClusters(scanResult, settled.current));
  return { state, verifiedNote, apply, undone };
}

export function DedupeTool(props: ToolProps<DuplicateCluster>) {
  const t = useT();
  const clusters = props.findings;
  const choice = useDedupeDecisions(clusters);
  const rows = useMemberRows(clusters);
  const columns = useDedupeColumns(choice);
  const { state, verifiedNote, apply, undone } = useDedupeApply(props, choice.decisions);

  // The result of an apply stays on screen (with its undo) after the groups it settled leave the list.
  if (clusters.length === 0 && !state.result) return <p className="catalog-empty-line">{t("catalog.dedupe.none")}</p>;
  const candidates = clusters.reduce((sum, c) => sum + Math.max(0, c.members.length - 1), 0);

  return (
    <div className="catalog-tool" data-tool="dedupe">
      <div className="catalog-row catalog-toolbar">
        <span>{t("catalog.dedupe.counts", { clusters: clusters.length, candidates })}</span>
        <span className="text-sm text-muted-foreground">{t("catalog.dedupe.hint")}</span>
        <Button disabled={state.busy || clusters.length === 0} onClick={() => void apply()}>
          {state.busy ? t("catalog.applying") : t("catalog.dedupe.apply")}
        </Button>
      </div>
      {state.result ? <CatalogUndoPanel {...state.result} note={verifiedNote} error={state.error} onUndone={undone} /> : state.error ? <Notice tone="error">{state.error}</Notice> : null}
      <DataTable
        className="catalog-table"
        columns={columns}
        data={rows}
        getRowId={(r) => `${r.cluster.id}:${r.path}`}
        enableGlobalFilter
        globalFilterPlaceholder={t("catalog.dedupe.search")}
        emptyMessage={t("catalog.dedupe.noMembers")}
      />
    </div>
  );
}

const JUNK_LABELS: Record<Disposition, CatalogTextKey> = {
  recycle: "catalog.junk.recycle",
  move: "catalog.junk.move",
  delete: "catalog.junk.delete",
  skip: "catalog.junk.skip",
};

export function JunkTool({ findings, scanResult, onResultChanged, ask }: ToolProps<JunkFinding>) {
  const t = useT();
  const [threshold, setThreshold] = useState(0.6);
  const [action, setAction] = useState<Disposition>(() => getCatalogDestructiveAction());
  const [selection, setSelection] = useState<Record<string, boolean>>({});
  const settled = useRef<JunkFinding[]>([]);  // the findings the last apply took off the list
  const state = useApplyState<CatalogApplyResult>("junk");
  useEffect(() => setSelection(Object.fromEntries(findings.filter((f) => f.confidence >= threshold).map((f) => [f.path, true]))), [findings, threshold]);
  const selected = findings.filter((f) => selection[f.path]).map((f) => f.path);

  const columns = useMemo<DataTableColumn<JunkFinding>[]>(
    () => [
      { id: "preview", size: 90, header: t("catalog.preview"), accessorFn: (r) => r.path, enableGlobalFilter: false, cell: ({ row }) => <PreviewButton path={row.original.path} kind={row.original.kind} /> },
      {
        id: "path",
        header: t("catalog.column.path"),
        accessorFn: (r) => r.path,
        meta: { cellClassName: "ph-no-capture" },
        cell: ({ row }) => (
          <div>
            <PathLink path={row.original.path} />
            {row.original.detail ? <div className="text-xs text-muted-foreground">{row.original.detail}</div> : null}
          </div>
        ),
      },
      { id: "kind", size: 80, header: t("catalog.column.kind"), accessorFn: (r) => r.kind },
      { id: "size", size: 80, header: t("catalog.column.size"), accessorFn: (r) => r.sizeBytes ?? -1, cell: ({ row }) => binarySize(row.original.sizeBytes) },
      { id: "confidence", size: 70, header: t("catalog.column.confidence"), accessorFn: (r) => r.confidence, cell: ({ row }) => `${Math.round(row.original.confidence * 100)}%` },
      { id: "reasons", header: t("catalog.column.reasons"), accessorFn: (r) => r.reasons.join(", ") },
    ],
    [t],
  );

  if (findings.length === 0 && !state.result) return <p className="catalog-empty-line">{t("catalog.junk.noneNice")}</p>;

  const apply = async () => {
    if (selected.length === 0) return;
    const holding = holdingFolderOf();
    state.setError(null);
    if (action === "move" && !holding) return state.setError(t("catalog.holdingMissing"));
    const values = { count: selected.length, folder: quoted(holding) };
    const question =
      action === "delete"
        ? t("catalog.junk.confirmDelete", values)
        : action === "move"
          ? t("catalog.junk.confirmMove", values)
          : action === "recycle"
            ? t("catalog.junk.confirmRecycle", values)
            : null;
    if (question && !(await ask(question))) return;
    await state.run(
      "cleanup-junk-apply",
      () => catalogEngineApi.applyJunk({ actions: junkActions(selected, action, holding), ...journalBase(loadCatalogSettings()) }),
      async (result) => {
        const acted = action === "skip" ? [] : selected;
        const gone = result.applied > 0 ? await pathsGone(acted, result) : new Set<string>();
        settled.current = findings.filter((f) => gone.has(f.path));
        // The catalog knows what was done before the lists are read again.
        if (result.applied > 0) await markCatalogApplied({ appliedPaths: [...gone] }).catch(() => {});
        onResultChanged(withoutJunk(scanResult, gone));
      },
    );
  };

  return (
    <div className="catalog-tool" data-tool="junk">
      <Card>
        <CardHeader>
          <CardTitle>{t("catalog.junk.title")}</CardTitle>
          <CardDescription>{`${t("catalog.junk.autoSelect")} ${Math.round(threshold * 100)}%`}</CardDescription>
        </CardHeader>
        <CardPanel className="catalog-row">
          <label className="catalog-field">
            <span>{t("catalog.junk.autoSelect")}</span>
            <input type="range" min={0} max={1} step={0.05} value={threshold} aria-label={t("catalog.junk.autoSelect")} onChange={(e) => setThreshold(Number(e.target.value))} />
          </label>
          <label className="catalog-field">
            <span>{t("catalog.junk.action")}</span>
            <select className="catalog-select" value={action} onChange={(e) => setAction(e.target.value as Disposition)}>
              {(Object.keys(JUNK_LABELS) as Disposition[]).map((d) => (
                <option key={d} value={d}>
                  {t(JUNK_LABELS[d])}
                </option>
              ))}
            </select>
          </label>
          <Button disabled={state.busy || selected.length === 0} onClick={() => void apply()}>
            {state.busy ? t("catalog.applying") : t("catalog.junk.apply", { count: selected.length })}
          </Button>
        </CardPanel>
      </Card>
      {state.result ? <CatalogUndoPanel {...state.result} error={state.error} onUndone={() => onResultChanged(withJunk(scanResult, settled.current))} /> : state.error ? <Notice tone="error">{state.error}</Notice> : null}
      <DataTable
        className="catalog-table"
        columns={columns}
        data={findings}
        getRowId={(r) => r.path}
        enableRowSelection
        rowSelection={selection}
        onRowSelectionChange={setSelection}
        enableGlobalFilter
        globalFilterPlaceholder={t("catalog.junk.search")}
        emptyMessage={t("catalog.junk.none")}
      />
    </div>
  );
}
