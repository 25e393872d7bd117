// The review screen: findings from the catalog (or the last scan) in tabs, the catalog inbox, the
// cross-drive duplicate groups, and the dry-run plan that one button applies.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { Card, CardDescription, CardHeader, CardPanel, CardTitle } from "../../kit/card";
import { DataTable, type DataTableColumn } from "../../kit/data-table";
import { PageHeader, PathLink } from "../../kit/page-components";
import { formatCount } from "../../services/format";
import { useT } from "../../services/i18n-provider";
import { isProductAvailable } from "../product-switch";
import { DedupeTool, JunkTool } from "./cleanup-tools";
import { useConfirm } from "./confirm";
import { catalogEngineApi } from "./catalog-engine";
import { Notice } from "./library";
import { LoudnessTool, MetadataTool, RenameTool, TrimSilenceTool } from "./organize-tools";
import { isStageable, planStaging, sendToAudioConvert, stageKey, stagedSummary, applyPlan, type PlanApplyOutcome } from "./plan";
import { CATALOG_SYNCED_EVENT, catalogSyncPending } from "./scan";
import { CATALOG_SETTINGS_EVENT, loadCatalogSettings, organizeRequestFromSettings } from "./settings";
import { displayPath } from "../../services/paths";
import { catalogErrorText, decimalSize, durationText, type CatalogTextKey } from "./catalog-messages";
import { clustersFromGroups } from "./tools";
import type { CatalogInboxItem, CatalogPlanRow, CatalogScanResult, DuplicateGroup, HydratedReview, ReviewCounts } from "./types";
import { CatalogUndoPanel, EarlierAppliesPanel } from "./undo-panel";
import type { UndoJournalKind } from "./catalog-engine";

export type ReviewTab = "all" | "outliers" | "dedupe" | "junk" | "loudness" | "trim_silence" | "rename" | "metadata";
export type Stage = "cleanup" | "organize";
type Navigate = (path: string) => void;

export const STAGE_KINDS: Record<Stage, string[]> = {
  cleanup: ["exact_duplicate", "perceptual_duplicate", "junk"],
  organize: ["rename", "metadata", "loudness", "trim_silence"],
};
/** The applies each stage's tools make, whose undo an earlier run may have left. */
const STAGE_JOURNALS: Record<Stage, UndoJournalKind[]> = {
  cleanup: ["dedupe", "junk", "plan"],
  organize: ["rename", "metadata", "loudness", "trim-silence", "plan"],
};

export const FINDING_KINDS: Record<string, { label: CatalogTextKey; tab: ReviewTab | null }> = {
  exact_duplicate: { label: "catalog.kind.exactDuplicate", tab: "dedupe" },
  perceptual_duplicate: { label: "catalog.kind.nearDuplicate", tab: "dedupe" },
  junk: { label: "catalog.tab.junk", tab: "junk" },
  loudness: { label: "catalog.tab.loudness", tab: "loudness" },
  trim_silence: { label: "catalog.tab.trim_silence", tab: "trim_silence" },
  metadata: { label: "catalog.tab.metadata", tab: "metadata" },
  rename: { label: "catalog.tab.rename", tab: "rename" },
  keeper: { label: "catalog.kind.keeper", tab: null },
};

const ZERO_COUNTS: ReviewCounts = { inbox: 0, dedupe: 0, junk: 0, loudness: 0, trimSilence: 0, metadata: 0, rename: 0 };
const EMPTY_REVIEW: Omit<HydratedReview, "fromCatalog" | "counts"> = { clusters: [], junk: [], loudness: [], trimSilence: [], metadataProposals: [], indexedFiles: [] };

export function useCatalogReview(reloadToken: number) {
  const [state, setState] = useState<{ loading: boolean; error: string | null; review: HydratedReview }>({ loading: true, error: null, review: { fromCatalog: false, counts: ZERO_COUNTS, ...EMPTY_REVIEW } });
  useEffect(() => {
    let live = true;
    catalogEngineApi.catalogHydrateReview({ status: "open" }).then(
      (review) => live && setState({ loading: false, error: null, review }),
      (e: unknown) => live && setState({ loading: false, error: e instanceof Error ? e.message : String(e), review: { fromCatalog: false, counts: ZERO_COUNTS, ...EMPTY_REVIEW } }),
    );
    return () => {
      live = false;
    };
  }, [reloadToken]);
  return state;
}

/** The catalog's byte-identical groups (shared by the cross-drive panel and the duplicates tool). */
function useDuplicateGroups(reloadToken: number) {
  const t = useT();
  const [state, setState] = useState<{ groups: DuplicateGroup[]; total: number; error: string | null; loaded: boolean }>({ groups: [], total: 0, error: null, loaded: false });
  useEffect(() => {
    let live = true;
    catalogEngineApi.catalogListDuplicateGroups({}).then(
      (a) => live && setState({ groups: a.groups ?? [], total: a.totalReclaimableBytes ?? 0, error: null, loaded: true }),
      (e: unknown) => live && setState({ groups: [], total: 0, error: catalogErrorText(e, "cleanup-dupes", t), loaded: true }),
    );
    return () => {
      live = false;
    };
  }, [reloadToken, t]);
  return [state, setState] as const;
}

export function useCatalogPlan(stage: Stage, reloadToken: number) {
  const t = useT();
  const [settingsTick, setSettingsTick] = useState(0);
  const [state, setState] = useState<{ rows: CatalogPlanRow[]; summary: { total: number; byAction: Record<string, number> } | null; loading: boolean; error: string | null }>({ rows: [], summary: null, loading: true, error: null });
  const [refresh, setRefresh] = useState(0);
  useEffect(() => {
    const onChange = () => setSettingsTick((n) => n + 1);
    window.addEventListener(CATALOG_SETTINGS_EVENT, onChange);
    return () => window.removeEventListener(CATALOG_SETTINGS_EVENT, onChange);
  }, []);
  useEffect(() => {
    let live = true;
    const settings = loadCatalogSettings();
    const organize = organizeRequestFromSettings(settings.organize);
    const configured = organize.archiveRoot !== "" || organize.outlierRoot !== "";
    setState((s) => ({ ...s, loading: true }));
    catalogEngineApi
      .catalogBuildPlan({ includeKinds: STAGE_KINDS[stage], ...(configured ? { organize } : {}), includeOrganizeKeepers: stage === "organize" && configured && organize.archiveRoot !== "" })
      .then(
        (a) => live && setState({ rows: a.rows ?? [], summary: a.summary ?? null, loading: false, error: null }),
        (e: unknown) => live && setState({ rows: [], summary: null, loading: false, error: catalogErrorText(e, "cleanup-plan", t) }),
      );
    return () => {
      live = false;
    };
  }, [stage, reloadToken, settingsTick, refresh, t]);
  const organizeConfigured = useMemo(() => {
    const o = organizeRequestFromSettings(loadCatalogSettings().organize);
    return o.archiveRoot !== "" || o.outlierRoot !== "";
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settingsTick]);
  return { ...state, organizeConfigured, reload: () => setRefresh((n) => n + 1) };
}

function CrossDriveDuplicatesPanel({ groups, total, error, onIgnored }: { groups: DuplicateGroup[]; total: number; error: string | null; onIgnored: (hash: string) => void }) {
  const t = useT();
  const [busy, setBusy] = useState<string | null>(null);
  const [ignoreError, setIgnoreError] = useState<string | null>(null);
  if (error) return <Notice tone="warning" title={t("catalog.crossDrive.unavailable")}>{error}</Notice>;
  if (groups.length === 0) return null;
  const ignore = async (hash: string) => {
    setBusy(hash);
    try {
      await catalogEngineApi.catalogIgnoreDuplicate({ fullHash: hash, reason: "Ignored from cross-drive panel" });
      onIgnored(hash);
    } catch (e) {
      setIgnoreError(catalogErrorText(e, "cleanup-ignore-dupe", t));
    } finally {
      setBusy(null);
    }
  };
  return (
    <Card className="catalog-cross-drive">
      <CardHeader>
        <CardTitle>{t("catalog.crossDrive.title")}</CardTitle>
        <CardDescription>{t("catalog.crossDrive.summary", { groups: groups.length, size: decimalSize(total) })}</CardDescription>
      </CardHeader>
      <CardPanel>
        {ignoreError ? <Notice tone="error">{ignoreError}</Notice> : null}
        <table className="catalog-simple-table">
          <thead>
            <tr>
              <th>{t("catalog.column.keep")}</th>
              <th>{t("catalog.crossDrive.copies")}</th>
              <th>{t("catalog.column.size")}</th>
              <th>{t("catalog.crossDrive.paths")}</th>
              <th>{t("catalog.crossDrive.ignore")}</th>
            </tr>
          </thead>
          <tbody>
            {groups.map((g) => {
              const others = g.paths.filter((p) => p !== g.recommendedKeepPath);
              const more = g.paths.length > 4 ? ` · ${t("catalog.crossDrive.more", { count: g.paths.length - 4 })}` : "";
              return (
                <tr key={g.fullHash} className="ph-no-capture">
                  <td>
                    <PathLink path={g.recommendedKeepPath} />
                  </td>
                  <td>{g.fileCount}</td>
                  <td>{decimalSize(g.sizeBytes)}</td>
                  <td className="catalog-path">{others.slice(0, 3).map(displayPath).join(" · ") + more}</td>
                  <td>
                    <Button size="xs" variant="ghost" disabled={busy !== null} onClick={() => void ignore(g.fullHash)}>
                      {busy === g.fullHash ? "…" : t("catalog.crossDrive.ignore")}
                    </Button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </CardPanel>
    </Card>
  );
}

function IgnoredDuplicatesPanel({ reloadToken }: { reloadToken: number }) {
  const t = useT();
  const [groups, setGroups] = useState<{ fullHash: string; reason?: string }[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    catalogEngineApi.catalogListIgnoredDuplicates({}).then(
      (a) => live && (setGroups(a.groups ?? []), setError(null)),
      (e: unknown) => live && setError(catalogErrorText(e, "catalog-ignored-duplicates", t)),
    );
    return () => {
      live = false;
    };
  }, [reloadToken, t]);
  if (error) return <Notice tone="warning" title={t("catalog.ignored.unavailable")}>{error}</Notice>;
  if (groups.length === 0) return null;
  const restore = async (hash: string) => {
    try {
      await catalogEngineApi.catalogUnignoreDuplicate({ fullHash: hash });
      setGroups((g) => g.filter((x) => x.fullHash !== hash));
    } catch (e) {
      setError(catalogErrorText(e, "catalog-unignore-duplicate", t));
    }
  };
  return (
    <Card>
      <CardHeader>
        <CardTitle>{t("catalog.ignored.title")}</CardTitle>
        <CardDescription>{t("catalog.ignored.help")}</CardDescription>
      </CardHeader>
      <CardPanel>
        <ul className="catalog-root-list">
          {groups.map((g) => (
            <li key={g.fullHash} className="catalog-row">
              <code>{`${g.fullHash.slice(0, 16)}...${g.reason ? ` · ${g.reason}` : ""}`}</code>
              <Button size="xs" variant="outline" onClick={() => void restore(g.fullHash)}>
                {t("catalog.ignored.restore")}
              </Button>
            </li>
          ))}
        </ul>
      </CardPanel>
    </Card>
  );
}

const INBOX_PAGE = 500;

/** Drive letters ("D:") at the start of the paths, upper case, sorted. */
export function knownDrives(paths: readonly string[]): string[] {
  return [...new Set(paths.flatMap((p) => (/^[A-Za-z]:/.test(p) ? [p.slice(0, 2).toUpperCase()] : [])))].sort();
}

// The inbox of a stage, read a page at a time. A read from the top replaces any read under way (the
// catalog changed meanwhile); a further page waits for the one before it.
function useCatalogInbox(stage: Stage, outliers: boolean, reloadToken: number) {
  const t = useT();
  const [items, setItems] = useState<CatalogInboxItem[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [drive, setDrive] = useState("");
  const [restart, setRestart] = useState(0);
  const loadingRef = useRef(false);
  const readSeq = useRef(0);
  const load = useCallback(
    async (offset: number) => {
      if (offset > 0 && loadingRef.current) return;
      const mine = ++readSeq.current;
      loadingRef.current = true;
      setLoading(true);
      try {
        const a = await catalogEngineApi.catalogListInbox({
          status: "open",
          kinds: STAGE_KINDS[stage],
          ...(outliers ? { proposedActions: ["review"] } : {}),
          ...(drive ? { rootFilter: drive } : {}),
          limit: INBOX_PAGE,
          offset,
        });
        if (mine !== readSeq.current) return;
        setItems((prev) => (offset === 0 ? a.items : [...prev, ...a.items]));
        setTotal(a.total);
        setError(null);
      } catch (e) {
        if (mine !== readSeq.current) return;
        setError(catalogErrorText(e, "cleanup-inbox", t));
        if (offset === 0) setItems([]);
      } finally {
        if (mine === readSeq.current) {
          loadingRef.current = false;
          setLoading(false);
        }
      }
    },
    [stage, outliers, drive, t],
  );
  useEffect(() => void load(0), [load, restart, reloadToken]);
  const refresh = () => setRestart((n) => n + 1);
  const loadMore = () => {
    if (!loadingRef.current && items.length < total) void load(items.length);
  };
  return { items, total, loading, error, drive, setDrive, refresh, loadMore };
}

function useInboxColumns(onOpen: (kind: string) => void) {
  const t = useT();
  return useMemo<DataTableColumn<CatalogInboxItem>[]>(
    () => [
      { id: "kind", header: t("catalog.column.kind"), accessorFn: (r) => (FINDING_KINDS[r.kind] ? t(FINDING_KINDS[r.kind].label) : r.kind) },
      { id: "path", header: t("catalog.column.path"), accessorFn: (r) => r.sourcePath, meta: { cellClassName: "ph-no-capture" }, cell: ({ row }) => <PathLink path={row.original.sourcePath} /> },
      {
        id: "action",
        header: t("catalog.column.action"),
        accessorFn: (r) => r.proposedAction,
        cell: ({ row }) => (
          <span>
            {row.original.proposedAction} {row.original.proposedAction === "review" ? <span className="catalog-pill">{t("catalog.inbox.outlier")}</span> : null}
          </span>
        ),
      },
      { id: "risk", header: t("catalog.column.risk"), accessorFn: (r) => r.riskLevel },
      { id: "score", header: t("catalog.column.score"), accessorFn: (r) => r.keepScore ?? -1, cell: ({ row }) => (typeof row.original.keepScore === "number" ? row.original.keepScore.toFixed(1) : "-") },
      {
        id: "reason",
        header: t("catalog.column.reason"),
        accessorFn: (r) => r.reason,
        meta: { cellClassName: "ph-no-capture" },
        cell: ({ row }) => (
          <div>
            {row.original.reason}
            {row.original.destinationPath ? <div className="text-xs text-muted-foreground">{`→ ${row.original.destinationPath}`}</div> : null}
          </div>
        ),
      },
      {
        id: "open",
        header: t("catalog.inbox.open"),
        accessorFn: (r) => r.kind,
        enableGlobalFilter: false,
        cell: ({ row }) =>
          FINDING_KINDS[row.original.kind]?.tab ? (
            <Button size="xs" variant="ghost" onClick={() => onOpen(row.original.kind)}>
              {t("catalog.inbox.open")}
            </Button>
          ) : null,
      },
    ],
    [onOpen, t],
  );
}

function CatalogInboxView({
  stage,
  outliers,
  scanResult,
  navigate,
  onOpen,
  syncing,
  reloadToken,
}: {
  stage: Stage;
  outliers: boolean;
  scanResult: CatalogScanResult | null;
  navigate: Navigate;
  onOpen: (kind: string) => void;
  /** The scan that led here is still going into the catalog: an empty inbox is not its last word. */
  syncing: boolean;
  reloadToken: number;
}) {
  const t = useT();
  const inbox = useCatalogInbox(stage, outliers, reloadToken);
  const columns = useInboxColumns(onOpen);
  const { items, total } = inbox;
  const waiting = inbox.loading || syncing;
  const drives = knownDrives([...(scanResult?.files ?? []).map((f) => f.path), ...items.map((i) => i.sourcePath)]);
  const keepers = items.filter((i) => i.kind === "keeper").map((i) => i.sourcePath);
  return (
    <div className="catalog-tool" data-tool="inbox">
      <div className="catalog-row catalog-toolbar">
        <span>{`${t(outliers ? "catalog.inbox.outliers" : "catalog.inbox.openItems", { n: formatCount(total) })}${waiting ? ` · ${t(items.length ? "catalog.inbox.loadingMore" : "catalog.inbox.loading")}` : ""}`}</span>
        {drives.length > 1 ? <DriveFilter drives={drives} drive={inbox.drive} setDrive={inbox.setDrive} /> : null}
        <Button size="sm" variant="outline" onClick={inbox.refresh}>
          {t("catalog.refresh")}
        </Button>
        {isProductAvailable("audio") ? (
          <Button size="sm" variant="outline" disabled={keepers.length === 0} onClick={() => sendToAudioConvert(keepers, navigate, t("catalog.inbox.keepersLoaded", { count: keepers.length }))}>
            {t("catalog.convertKeepers", { count: keepers.length })}
          </Button>
        ) : null}
      </div>
      {inbox.error ? <Notice tone="error">{inbox.error}</Notice> : null}
      <DataTable
        className="catalog-table"
        columns={columns}
        data={items}
        getRowId={(r) => r.id}
        virtualizationThreshold={50}
        enableGlobalFilter={items.length > 100}
        globalFilterPlaceholder={t("catalog.inbox.search")}
        emptyMessage={waiting && items.length === 0 ? t("catalog.inbox.loadingInbox") : t("catalog.inbox.empty")}
        tableMetaSuffix={items.length < total ? ` · ${t("catalog.inbox.loaded", { n: formatCount(items.length), total: formatCount(total) })}` : undefined}
        onScrollNearEnd={inbox.loadMore}
      />
    </div>
  );
}

function DriveFilter({ drives, drive, setDrive }: { drives: string[]; drive: string; setDrive: (drive: string) => void }) {
  const t = useT();
  return (
    <label className="catalog-field">
      <span>{t("catalog.inbox.drive")}</span>
      <select className="catalog-select" value={drive} onChange={(e) => setDrive(e.target.value)}>
        <option value="">{t("catalog.inbox.allRoots")}</option>
        {drives.map((d) => (
          <option key={d} value={d}>
            {d}
          </option>
        ))}
      </select>
    </label>
  );
}

function CatalogPlanTable({
  rows,
  summary,
  loading,
  error,
  staged,
  onStagedChange,
}: {
  rows: CatalogPlanRow[];
  summary: { total: number; byAction: Record<string, number> } | null;
  loading: boolean;
  error: string | null;
  staged: ReadonlySet<string>;
  onStagedChange: (next: ReadonlySet<string>) => void;
}) {
  const t = useT();
  // Match volume and trim silence rows are ticked to stage them; moves are staged by the Organize settings
  // (shown ticked, not to be changed here).
  const moves = useMemo(() => new Set(planStaging(rows, staged).moves.map((r) => r.id)), [rows, staged]);
  const selection = useMemo(
    () => Object.fromEntries(rows.filter((r) => moves.has(r.id) || (isStageable(r) && staged.has(stageKey(r.action, r.sourcePath)))).map((r) => [r.id, true])),
    [rows, staged, moves],
  );
  const changeSelection = (next: Record<string, boolean>) =>
    onStagedChange(new Set(rows.filter((r) => isStageable(r) && next[r.id]).map((r) => stageKey(r.action, r.sourcePath))));
  const columns = useMemo<DataTableColumn<CatalogPlanRow>[]>(
    () => [
      { id: "action", header: t("catalog.column.action"), accessorFn: (r) => `${r.action} | ${r.kind}` },
      { id: "source", header: t("catalog.plan.source"), accessorFn: (r) => r.sourcePath, meta: { cellClassName: "ph-no-capture" } },
      { id: "destination", header: t("catalog.plan.destination"), accessorFn: (r) => r.destinationPath ?? "-", meta: { cellClassName: "ph-no-capture" } },
      { id: "risk", header: t("catalog.column.risk"), accessorFn: (r) => r.riskLevel },
      { id: "undo", header: t("catalog.plan.undo"), accessorFn: (r) => t(r.undoAvailable ? "catalog.yes" : "catalog.no") },
      { id: "reason", header: t("catalog.column.reason"), accessorFn: (r) => r.reason },
    ],
    [t],
  );
  return (
    <div className="catalog-tool" data-tool="plan">
      <p className="text-sm text-muted-foreground">{t("catalog.plan.help")}</p>
      <p className="text-sm text-muted-foreground">{t("catalog.plan.stageHelp")}</p>
      {summary ? (
        <Card>
          <CardHeader>
            <CardTitle>{t("catalog.plan.summary")}</CardTitle>
            <CardDescription>{t("catalog.plan.planned", { count: summary.total })}</CardDescription>
          </CardHeader>
          <CardPanel>{Object.entries(summary.byAction).map(([a, n]) => `${a}: ${n}`).join(" · ")}</CardPanel>
        </Card>
      ) : null}
      {error ? <Notice tone="error" title={t("catalog.plan.error")}>{error}</Notice> : null}
      {loading ? (
        <p role="status">{t("catalog.plan.building")}</p>
      ) : (
        <DataTable
          className="catalog-table"
          columns={columns}
          data={rows}
          getRowId={(r) => r.id}
          enableRowSelection={isStageable}
          rowSelection={selection}
          onRowSelectionChange={changeSelection}
          enableGlobalFilter={rows.length > 100}
          globalFilterPlaceholder={t("catalog.plan.search")}
          emptyMessage={t("catalog.plan.empty")}
        />
      )}
    </div>
  );
}

function CatalogPlanActionBar({
  plan,
  staged,
  planOpen,
  setPlanOpen,
  navigate,
  ask,
  onApplied,
}: {
  plan: ReturnType<typeof useCatalogPlan>;
  staged: ReadonlySet<string>;
  planOpen: boolean;
  setPlanOpen: (open: boolean) => void;
  navigate: Navigate;
  ask: (q: string) => Promise<boolean>;
  onApplied: () => void;
}) {
  const t = useT();
  const staging = planStaging(plan.rows, staged);
  const [step, setStep] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<PlanApplyOutcome | null>(null);
  const keepers = staging.keepers.map((r) => r.sourcePath);
  const apply = async () => {
    setOutcome(null);
    const result = await applyPlan(staging, { t, ask, onStep: setStep });
    setStep(null);
    if (result) {
      setOutcome(result);
      plan.reload();
      onApplied();
    }
  };
  const status = plan.loading ? (
    t("catalog.plan.building")
  ) : step ? (
    step
  ) : plan.error ? (
    plan.error
  ) : !plan.organizeConfigured && staging.staged === 0 ? (
    <>
      {t("catalog.plan.nothingYet")}{" "}
      <Button variant="link" size="xs" onClick={() => navigate("/settings")}>
        {t("catalog.plan.setArchive")}
      </Button>{" "}
      {t("catalog.plan.giveDestination")}
    </>
  ) : (
    stagedSummary(staging, t)
  );
  return (
    <div className="catalog-plan-bar">
      {outcome ? (
        <CatalogUndoPanel applied={outcome.applied} failed={outcome.failed} skipped={outcome.skipped} undoJournalPaths={outcome.journals} undoLabel={t("catalog.plan.undoApply")} recoveryErrors={outcome.recoveryErrors} error={outcome.error} />
      ) : null}
      <div className="catalog-row">
        <span className="text-sm" role="status">
          {status}
        </span>
        <Button size="sm" variant="outline" onClick={plan.reload}>
          {t("catalog.refresh")}
        </Button>
        {isProductAvailable("audio") ? (
          <Button size="sm" variant="outline" disabled={keepers.length === 0} onClick={() => sendToAudioConvert(keepers, navigate, t("catalog.plan.keepersLoaded", { count: keepers.length }))}>
            {t("catalog.convertKeepers", { count: keepers.length })}
          </Button>
        ) : null}
        <Button size="sm" variant="outline" onClick={() => setPlanOpen(!planOpen)}>
          {t(planOpen ? "catalog.plan.hide" : "catalog.plan.review")}
        </Button>
        <Button size="sm" disabled={step !== null || staging.staged === 0} onClick={() => void apply()}>
          {t("catalog.plan.apply", { count: staging.staged })}
        </Button>
      </div>
    </div>
  );
}

// The screen reads everything again on request, and once the scan that led here is in the catalog.
function useReviewReload() {
  const [reloadToken, setReloadToken] = useState(0);
  const reload = useCallback(() => setReloadToken((n) => n + 1), []);
  // The scan that led here is stored in the catalog while the screen opens: read again once it is.
  const [syncing, setSyncing] = useState(catalogSyncPending);
  useEffect(() => {
    const synced = () => {
      setSyncing(catalogSyncPending());
      reload();
    };
    window.addEventListener(CATALOG_SYNCED_EVENT, synced);
    return () => window.removeEventListener(CATALOG_SYNCED_EVENT, synced);
  }, [reload]);
  return { reloadToken, reload, syncing };
}

// The open tab (or the plan in its place) and the findings staged into the plan.
function useReviewTabs(tabs: ReviewTab[]) {
  const [tab, setTabState] = useState<ReviewTab>(tabs[0]);
  const [planOpen, setPlanOpen] = useState(false);
  // The match volume and trim silence findings the user put in the plan (stageKey), while the screen is open.
  const [staged, setStaged] = useState<ReadonlySet<string>>(() => new Set());
  const stageVolume = useCallback((paths: string[]) => setStaged((s) => new Set([...s, ...paths.map((p) => stageKey("normalize", p))])), []);
  const setTab = (next: ReviewTab) => {
    setTabState(tabs.includes(next) ? next : tabs[0]);
    setPlanOpen(false);
  };
  return { tab, setTab, planOpen, setPlanOpen, staged, setStaged, stageVolume };
}

type ReviewTabs = ReturnType<typeof useReviewTabs>;

// The findings to show: the catalog's review once read, else the scan's, and their counts per tab.
function useReviewFindings(stage: Stage, review: ReturnType<typeof useCatalogReview>, scanResult: CatalogScanResult | null, groups: DuplicateGroup[]) {
  const useCatalog = review.review.fromCatalog && !review.loading;
  const lists = useCatalog ? review.review : scanResult ? { ...EMPTY_REVIEW, ...scanResult, trimSilence: scanResult.trimSilence ?? [], indexedFiles: [] } : EMPTY_REVIEW;
  const groupClusters = useMemo(() => clustersFromGroups(groups), [groups]);
  // Without clusters from the review or a scan, the duplicates tool works on the catalog's byte-identical groups.
  const clusters = lists.clusters.length > 0 ? lists.clusters : groupClusters;
  const trimSilence = lists.trimSilence ?? [];
  const renameFiles = scanResult ? scanResult.files : review.review.indexedFiles;
  const counts: ReviewCounts = useCatalog
    ? review.review.counts
    : {
        inbox: clusters.length + lists.junk.length + lists.loudness.length + trimSilence.length + lists.metadataProposals.length,
        dedupe: clusters.length,
        junk: lists.junk.length,
        loudness: lists.loudness.length,
        trimSilence: trimSilence.length,
        metadata: lists.metadataProposals.length,
        rename: renameFiles.length,
      };
  const stageTotal = stage === "cleanup" ? counts.dedupe + counts.junk : counts.loudness + counts.trimSilence + counts.metadata + renameFiles.length;
  const tabCount: Partial<Record<ReviewTab, number>> = { all: stageTotal, dedupe: counts.dedupe, junk: counts.junk, loudness: counts.loudness, trim_silence: counts.trimSilence, rename: renameFiles.length, metadata: counts.metadata };
  return { useCatalog, lists, clusters, trimSilence, renameFiles, stageTotal, tabCount };
}

type ReviewFindings = ReturnType<typeof useReviewFindings>;

function reviewSubtitle(t: ReturnType<typeof useT>, stage: Stage, scanResult: CatalogScanResult | null, fromCatalog: boolean): string {
  return [
    t(stage === "organize" ? "catalog.review.organizeIntro" : "catalog.review.cleanupIntro"),
    t("catalog.review.countsNote"),
    scanResult ? t("catalog.review.scanned", { n: formatCount(scanResult.filesScanned), time: durationText(scanResult.durationMs) }) : null,
    scanResult?.truncated ? t("catalog.review.truncated") : null,
    fromCatalog || !scanResult ? t("catalog.review.fromCatalog") : null,
    !scanResult ? t("catalog.review.runScan") : null,
  ]
    .filter(Boolean)
    .join(" ");
}

export function CatalogReviewScreen({
  scanResult,
  onNewScan,
  onResultChanged,
  navigate,
  tabs,
  title,
}: {
  scanResult: CatalogScanResult | null;
  onNewScan: () => void;
  onResultChanged: (next: CatalogScanResult | null) => void;
  navigate: Navigate;
  tabs: ReviewTab[];
  title: string;
}) {
  const t = useT();
  const stage: Stage = tabs.includes("all") ? "cleanup" : "organize";
  const { reloadToken, reload, syncing } = useReviewReload();
  const review = useCatalogReview(reloadToken);
  const plan = useCatalogPlan(stage, reloadToken);
  const [dupes, setDupes] = useDuplicateGroups(reloadToken);
  const view = useReviewTabs(tabs);
  const { ask, dialog } = useConfirm();
  const findings = useReviewFindings(stage, review, scanResult, dupes.groups);

  // Once a tool has applied something its result stays on screen, even when nothing is left to review.
  const [acted, setActed] = useState(false);
  const resultChanged = (next: CatalogScanResult | null) => {
    setActed(true);
    if (next) onResultChanged(next);
    reload();
  };
  const empty = !scanResult && !review.loading && !review.error && findings.stageTotal === 0 && !acted;

  return (
    <div className="catalog-screen catalog-review" data-stage={stage}>
      {dialog}
      <PageHeader
        title={title}
        subtitle={reviewSubtitle(t, stage, scanResult, findings.useCatalog)}
        actions={
          scanResult ? (
            <Button variant="outline" onClick={() => void ask(t("catalog.review.newScanConfirm")).then((yes) => yes && onNewScan())}>
              {t("catalog.review.newScan")}
            </Button>
          ) : (
            <Button variant="outline" onClick={() => navigate("/cleanup/discover")}>
              {t("catalog.review.goToDiscover")}
            </Button>
          )
        }
      />
      {stage === "cleanup" ? (
        <>
          <CrossDriveDuplicatesPanel groups={dupes.groups} total={dupes.total} error={dupes.error} onIgnored={(hash) => (setDupes((d) => ({ ...d, groups: d.groups.filter((g) => g.fullHash !== hash) })), reload())} />
          <IgnoredDuplicatesPanel reloadToken={reloadToken} />
        </>
      ) : null}
      {review.error ? (
        <Notice tone="warning" title={t("catalog.review.unavailable")}>
          {`${catalogErrorText(new Error(review.error), "catalog-review", t)} - ${t(scanResult ? "catalog.review.showingScan" : "catalog.review.mayBeIncomplete")}`}
        </Notice>
      ) : null}
      <EarlierAppliesPanel kinds={STAGE_JOURNALS[stage]} onUndone={reload} />
      {scanResult && scanResult.warnings.length > 0 ? (
        <Notice tone="warning" title={t("catalog.review.warnings")}>
          {scanResult.warnings.join("\n")}
        </Notice>
      ) : null}
      {empty ? (
        <EmptyReview stage={stage} navigate={navigate} />
      ) : (
        <>
          <ReviewTabList tabs={tabs} view={view} tabCount={findings.tabCount} />
          <div role="tabpanel" className="catalog-tab-body">
            <ReviewTabBody
              stage={stage}
              tabs={tabs}
              view={view}
              findings={findings}
              plan={plan}
              scanResult={scanResult}
              navigate={navigate}
              syncing={syncing}
              reloadToken={reloadToken}
              toolProps={{ scanResult, onResultChanged: resultChanged, ask }}
            />
          </div>
        </>
      )}
      <CatalogPlanActionBar plan={plan} staged={view.staged} planOpen={view.planOpen} setPlanOpen={view.setPlanOpen} navigate={navigate} ask={ask} onApplied={reload} />
    </div>
  );
}

function ReviewTabList({ tabs, view, tabCount }: { tabs: ReviewTab[]; view: ReviewTabs; tabCount: Partial<Record<ReviewTab, number>> }) {
  const t = useT();
  return (
    <div className="catalog-tabs" role="tablist" aria-label={t("catalog.review.category")}>
      {tabs.map((id) => (
        <button key={id} type="button" role="tab" aria-selected={view.tab === id} className="catalog-tab" onClick={() => view.setTab(id)}>
          {t(`catalog.tab.${id}`)}
          {typeof tabCount[id] === "number" ? <span className="catalog-tab__count">{formatCount(tabCount[id]!)}</span> : null}
        </button>
      ))}
    </div>
  );
}

function ReviewTabBody({
  stage,
  tabs,
  view,
  findings,
  plan,
  scanResult,
  navigate,
  syncing,
  reloadToken,
  toolProps,
}: {
  stage: Stage;
  tabs: ReviewTab[];
  view: ReviewTabs;
  findings: ReviewFindings;
  plan: ReturnType<typeof useCatalogPlan>;
  scanResult: CatalogScanResult | null;
  navigate: Navigate;
  syncing: boolean;
  reloadToken: number;
  toolProps: { scanResult: CatalogScanResult | null; onResultChanged: (next: CatalogScanResult | null) => void; ask: (q: string) => Promise<boolean> };
}) {
  const { tab, setTab } = view;
  const { lists } = findings;
  if (view.planOpen) return <CatalogPlanTable rows={plan.rows} summary={plan.summary} loading={plan.loading} error={plan.error} staged={view.staged} onStagedChange={view.setStaged} />;
  if (tab === "all" || tab === "outliers")
    return (
      <CatalogInboxView
        stage={stage}
        outliers={tab === "outliers"}
        scanResult={scanResult}
        navigate={navigate}
        onOpen={(kind) => setTab(FINDING_KINDS[kind]?.tab ?? tabs[0])}
        syncing={syncing}
        reloadToken={reloadToken}
      />
    );
  if (tab === "dedupe") return <DedupeTool findings={findings.clusters} {...toolProps} />;
  if (tab === "junk") return <JunkTool findings={lists.junk} {...toolProps} />;
  if (tab === "loudness") return <LoudnessTool findings={lists.loudness} {...toolProps} onStage={view.stageVolume} />;
  if (tab === "trim_silence") return <TrimSilenceTool findings={findings.trimSilence} {...toolProps} />;
  if (tab === "rename") return <RenameTool findings={findings.renameFiles.map((f) => f.path)} {...toolProps} />;
  return <MetadataTool findings={lists.metadataProposals} {...toolProps} />;
}

const EMPTY_ITEMS: Record<Stage, [CatalogTextKey, CatalogTextKey][]> = {
  organize: [
    ["catalog.tab.rename", "catalog.empty.rename"],
    ["catalog.tab.metadata", "catalog.empty.metadata"],
    ["catalog.tab.loudness", "catalog.empty.loudness"],
    ["catalog.tab.trim_silence", "catalog.empty.trimSilence"],
  ],
  cleanup: [
    ["catalog.tab.outliers", "catalog.empty.outliers"],
    ["catalog.empty.dedupeName", "catalog.empty.dedupe"],
    ["catalog.tab.junk", "catalog.empty.junk"],
  ],
};

function EmptyReview({ stage, navigate }: { stage: Stage; navigate: Navigate }) {
  const t = useT();
  const organize = stage === "organize";
  const items = EMPTY_ITEMS[stage];
  return (
    <div className="catalog-empty-cards">
      <Card>
        <CardHeader>
          <CardTitle>{t(organize ? "catalog.empty.organizeTitle" : "catalog.empty.cleanupTitle")}</CardTitle>
          <CardDescription>{t(organize ? "catalog.empty.organizeHelp" : "catalog.empty.cleanupHelp")}</CardDescription>
        </CardHeader>
        <CardPanel>
          <Button onClick={() => navigate("/cleanup/discover")}>{t("catalog.review.goToDiscover")}</Button>
        </CardPanel>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>{t(organize ? "catalog.empty.organizeDoes" : "catalog.empty.catalogDoes")}</CardTitle>
        </CardHeader>
        <CardPanel>
          <ul className="catalog-list">
            {items.map(([name, what]) => (
              <li key={name}>
                <strong>{t(name)}</strong> - {t(what)}
              </li>
            ))}
          </ul>
          <p className="text-sm text-muted-foreground">{t("catalog.empty.footer")}</p>
        </CardPanel>
      </Card>
    </div>
  );
}

