// The Library pillar's Sources and Discover screens: the folders the catalog knows, and the runs that
// index them or look through them for findings.
import { useCallback, useEffect, useRef, useState } from "react";
import type { FlowStore } from "../../flows/flow-store";
import { useFlowKey, useFlowKeyOr } from "../../flows/flow-store";
import { Alert, AlertDescription, AlertTitle } from "../../kit/alert";
import { Badge } from "../../kit/badge";
import { Button } from "../../kit/button";
import { Card, CardDescription, CardHeader, CardPanel, CardTitle } from "../../kit/card";
import { PageHeader, PathLink } from "../../kit/page-components";
import { Progress } from "../../kit/progress";
import { formatCount, formatDateTime } from "../../services/format";
import { useT } from "../../services/i18n-provider";
import { openPathDialog } from "../../services/native";
import { WizardNavBar } from "../../wizard/frame";
import { cleanPaths, comparisonKey, identityKey, wholeDrives } from "./catalog-paths";
import { useConfirm } from "./confirm";
import { catalogEngineApi } from "./catalog-engine";
import { catalogState } from "./flow-state";
import {
  CATALOG_FILE_CATEGORIES,
  SCAN_DETECTORS,
  SCAN_OUTCOME_KEY,
  SCAN_PROFILES,
  cancelRun,
  isDetectorScan,
  isFilterValid,
  matchingProfile,
  maxFilesFromText,
  normalizeExtensions,
  refreshDiscover,
  runDetectorScan,
  runIndexWalk,
  scanElapsedMs,
  scanEstimate,
  scanPhaseText,
  scanTimeLeftMs,
  timeLeftText,
  toggleRoot,
  type CatalogFileFilter,
} from "./scan";
import { getCatalogDefaultCategories } from "./settings";
import { catalogErrorText, durationText } from "./catalog-messages";
import type { CatalogRoot, ResumableScan } from "./types";

type Navigate = (path: string) => void;

export function Notice({ tone = "default", title, children }: { tone?: "default" | "error" | "warning" | "info" | "success"; title?: string; children?: React.ReactNode }) {
  return (
    <Alert variant={tone}>
      {title ? <AlertTitle>{title}</AlertTitle> : null}
      {children ? <AlertDescription>{children}</AlertDescription> : null}
    </Alert>
  );
}


function rootDate(ms: number | null | undefined): string {
  return typeof ms === "number" ? formatDateTime(ms) : "";
}

// The registered folders, reloaded after every change, and the add, rename and remove actions on them.
function useCatalogSources(onSourceRemoved: (rootPath: string) => void) {
  const t = useT();
  const [roots, setRoots] = useState<CatalogRoot[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ rootPath: string; label: string } | null>(null);
  const { ask, dialog } = useConfirm();

  const reload = useCallback(async () => {
    try {
      const { roots } = await catalogEngineApi.catalogListRoots({});
      setRoots(roots);
      setLoadError(null);
    } catch (e) {
      setRoots([]);
      setLoadError(catalogErrorText(e, "catalog-sources", t));
    }
  }, [t]);
  useEffect(() => void reload(), [reload]);

  const add = async () => {
    setError(null);
    setNotice(null);
    try {
      const chosen = await openPathDialog({ directory: true, multiple: true, title: t("catalog.sources.dialogTitle"), memoryKey: "catalog.library.add-sources" });
      const paths = cleanPaths(chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen]);
      if (paths.length === 0) return;
      const drives = wholeDrives(paths);
      if (
        drives.length > 0 &&
        !(await ask(t("catalog.sources.wholeDrive", { drives: drives.join(", ") })))
      )
        return;
      await Promise.all(paths.map((rootPath) => catalogEngineApi.catalogRegisterRoot({ rootPath })));
      await reload();
      setNotice(t("catalog.sources.added", { count: paths.length, n: formatCount(paths.length) }));
    } catch (e) {
      setError(catalogErrorText(e, "catalog-add-source", t));
    }
  };

  const save = async () => {
    if (!editing) return;
    const label = editing.label.trim();
    if (!label) return setError(t("catalog.sources.nameEmpty"));
    try {
      await catalogEngineApi.catalogRegisterRoot({ rootPath: editing.rootPath, label });
      setEditing(null);
      setError(null);
      await reload();
    } catch (e) {
      setError(catalogErrorText(e, "catalog-edit-source", t));
    }
  };

  const remove = async (root: CatalogRoot) => {
    if (!(await ask(t("catalog.sources.removeConfirm", { path: root.rootPath })))) return;
    try {
      const { removed } = await catalogEngineApi.catalogRemoveRoot({ rootPath: root.rootPath });
      if (removed) {
        setNotice(t("catalog.sources.removed", { label: root.label }));
        onSourceRemoved(root.rootPath);
      }
      await reload();
    } catch (e) {
      setError(catalogErrorText(e, "catalog-remove-source", t));
    }
  };
  return { roots, loadError, notice, error, editing, setEditing, dialog, reload, add, save, remove };
}

type CatalogSources = ReturnType<typeof useCatalogSources>;

export function CatalogSourcesScreen({ navigate, onSourceRemoved }: { navigate: Navigate; onSourceRemoved: (rootPath: string) => void }) {
  const t = useT();
  const sources = useCatalogSources(onSourceRemoved);
  const { roots, loadError, error, notice, reload, add } = sources;
  const count = roots?.length ?? 0;
  return (
    <div className="catalog-screen catalog-sources">
      {sources.dialog}
      <PageHeader
        title={t("catalog.sources.title")}
        subtitle={t("catalog.sources.subtitle")}
        actions={
          <>
            <Button variant="outline" onClick={() => void reload()}>
              {t("catalog.refresh")}
            </Button>
            <Button onClick={() => void add()}>{t("catalog.sources.add")}</Button>
          </>
        }
      />
      {loadError ? <Notice tone="warning" title={t("catalog.sources.unavailable")}>{loadError}</Notice> : null}
      {error ? <Notice tone="error">{error}</Notice> : null}
      {notice ? <p className="catalog-notice" role="status">{notice}</p> : null}
      <Card>
        <CardHeader>
          <CardTitle>{t("catalog.sources.count", { count })}</CardTitle>
          <CardDescription>{t("catalog.sources.cardHelp")}</CardDescription>
        </CardHeader>
        <CardPanel>
          {roots === null ? (
            <p role="status">{t("catalog.sources.loading")}</p>
          ) : roots.length === 0 ? (
            <div className="catalog-empty">
              <p>{t("catalog.sources.empty")}</p>
              <Button onClick={() => void add()}>{t("catalog.sources.addFirst")}</Button>
            </div>
          ) : (
            <ul className="catalog-root-list">
              {roots.map((root) => (
                <SourceRow key={root.id} root={root} sources={sources} />
              ))}
            </ul>
          )}
        </CardPanel>
      </Card>
      {roots && roots.length > 0 ? (
        <WizardNavBar
          hint={t("catalog.sources.nextHint")}
          next={{ label: t("catalog.sources.openDiscover"), onClick: () => navigate("/cleanup/discover") }}
        />
      ) : null}
    </div>
  );
}

function SourceRow({ root, sources }: { root: CatalogRoot; sources: CatalogSources }) {
  const t = useT();
  const { editing, setEditing } = sources;
  return (
    <li className="catalog-root ph-no-capture" data-root={root.rootPath}>
      {editing?.rootPath === root.rootPath ? (
        <form
          className="catalog-root__edit"
          onSubmit={(e) => {
            e.preventDefault();
            void sources.save();
          }}
        >
          <label>
            <span className="sr-only">{t("catalog.sources.name")}</span>
            <input className="catalog-input" aria-label={t("catalog.sources.name")} value={editing.label} onChange={(e) => setEditing({ ...editing, label: e.target.value })} />
          </label>
          <Button type="submit" size="sm">
            {t("catalog.save")}
          </Button>
          <Button type="button" size="sm" variant="ghost" onClick={() => setEditing(null)}>
            {t("catalog.cancel")}
          </Button>
        </form>
      ) : (
        <div className="catalog-root__main">
          <strong>{root.label}</strong>
          <PathLink path={root.rootPath} kind="folder" />
          <span className="catalog-root__meta">
            <Badge variant={root.online === false ? "outline" : "success"}>{t(root.online === false ? "catalog.offline" : "catalog.online")}</Badge>{" "}
            {t("catalog.sources.indexedFiles", { count: root.fileCount ?? 0, n: formatCount(root.fileCount ?? 0) })}
            {` · ${root.lastScanAt ? t("catalog.sources.lastIndexed", { date: rootDate(root.lastScanAt) }) : t("catalog.sources.notIndexed")}`}
          </span>
        </div>
      )}
      {editing?.rootPath === root.rootPath ? null : (
        <div className="catalog-root__actions">
          <Button size="sm" variant="ghost" aria-label={t("catalog.editNamed", { name: root.label })} onClick={() => setEditing({ rootPath: root.rootPath, label: root.label })}>
            {t("catalog.edit")}
          </Button>
          <Button size="sm" variant="outline" aria-label={t("catalog.removeNamed", { name: root.label })} onClick={() => void sources.remove(root)}>
            {t("catalog.remove")}
          </Button>
        </div>
      )}
    </li>
  );
}

function ScanProgressCard({ store }: { store: FlowStore }) {
  const t = useT();
  const state = catalogState(store);
  const [progress] = useFlowKey(state, "progress");
  const [scanning] = useFlowKey(state, "isScanning");
  const [cancelling] = useFlowKey(state, "isCancelling");
  const [startedAt] = useFlowKey(state, "startedAt");
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    if (!scanning) return;
    // The clock is read again as the scan starts: the card may have been there long before it.
    setNow(performance.now());
    const timer = setInterval(() => setNow(performance.now()), 250);
    return () => clearInterval(timer);
  }, [scanning, startedAt]);
  const elapsed = scanning && startedAt !== null ? scanElapsedMs(startedAt, now) : null;
  const left = elapsed === null ? null : scanTimeLeftMs(elapsed, progress?.progress ?? 0);
  if (!scanning && !progress) return null;
  const phase = scanPhaseText(cancelling ? "cancelling" : (progress?.phase ?? "starting"), t);
  const percent = Math.round(Math.min(100, Math.max(0, (progress?.progress ?? 0) * 100)));
  return (
    <Card className="catalog-scan-progress" data-testid="catalog-scan-progress">
      <CardHeader>
        <CardTitle>{t("catalog.scan.scanning", { phase: phase.label })}</CardTitle>
      </CardHeader>
      <CardPanel>
        <dl className="catalog-figures">
          <div>
            <dt>{t("catalog.scan.filesSeen")}</dt>
            <dd>{progress ? formatCount(progress.filesSeen) : "-"}</dd>
          </div>
          <div>
            <dt>{t("catalog.scan.progress")}</dt>
            <dd>{`${percent}%`}</dd>
          </div>
          <div>
            <dt>{t("catalog.scan.elapsed")}</dt>
            <dd>{elapsed === null ? "-" : durationText(elapsed)}</dd>
          </div>
          <div>
            <dt>{t("catalog.scan.timeLeft")}</dt>
            <dd>{elapsed === null ? "-" : left === null ? t("catalog.scan.estimating") : timeLeftText(left, t)}</dd>
          </div>
        </dl>
        <Progress value={percent} aria-label={t("catalog.scan.progressLabel")} />
        <p className="text-sm text-muted-foreground">{phase.explanation}</p>
        {progress?.message ? <code className="catalog-code ph-no-capture">{progress.message}</code> : null}
        <div>
          <Button variant="destructive" disabled={cancelling} onClick={() => void cancelRun(store, t)}>
            {cancelling ? t("catalog.cancelling") : t("catalog.cancel")}
          </Button>
        </div>
      </CardPanel>
    </Card>
  );
}

function FileTypesCard({ filter, setFilter, disabled }: { filter: CatalogFileFilter; setFilter: (f: CatalogFileFilter) => void; disabled: boolean }) {
  const t = useT();
  const setExtensions = (list: string[]) => setFilter({ includeAllFiles: false, extensions: normalizeExtensions(list) });
  const selected = new Set(filter.extensions);
  return (
    <Card>
      <CardHeader>
        <CardTitle>{t("catalog.types.title")}</CardTitle>
        <CardDescription>{t("catalog.types.help")}</CardDescription>
      </CardHeader>
      <CardPanel className="catalog-file-types">
        <div className="catalog-row">
          <Button variant={filter.includeAllFiles ? "default" : "outline"} aria-pressed={filter.includeAllFiles} disabled={disabled} onClick={() => setFilter({ ...filter, includeAllFiles: !filter.includeAllFiles })}>
            {t(filter.includeAllFiles ? "catalog.types.includingAll" : "catalog.types.includeAll")}
          </Button>
          <span className="text-sm text-muted-foreground">
            {filter.includeAllFiles ? t("catalog.types.allIgnored") : t("catalog.types.selected", { count: filter.extensions.length })}
          </span>
        </div>
        {CATALOG_FILE_CATEGORIES.map((cat) => {
          const count = cat.extensions.filter((e) => selected.has(e)).length;
          const summary = count === 0 ? t("catalog.types.none") : count === cat.extensions.length ? t("catalog.types.all", { total: cat.extensions.length }) : t("catalog.types.some", { count, total: cat.extensions.length });
          return (
            <details key={cat.id} className="catalog-file-category">
              <summary>
                {t(`catalog.category.${cat.id}`)} <span className="text-muted-foreground">{summary}</span>
              </summary>
              <div className="catalog-row">
                <Button size="xs" variant="outline" disabled={disabled || count === cat.extensions.length} onClick={() => setExtensions([...filter.extensions, ...cat.extensions])}>
                  {t("catalog.selectAll")}
                </Button>
                <Button size="xs" variant="ghost" disabled={disabled || count === 0} onClick={() => setExtensions(filter.extensions.filter((e) => !(cat.extensions as readonly string[]).includes(e)))}>
                  {t("catalog.clear")}
                </Button>
              </div>
              <div className="catalog-extensions">
                {cat.extensions.map((ext) => (
                  <label key={ext} className="catalog-check">
                    <input
                      type="checkbox"
                      disabled={disabled}
                      checked={selected.has(ext)}
                      onChange={(e) => setExtensions(e.target.checked ? [...filter.extensions, ext] : filter.extensions.filter((x) => x !== ext))}
                    />
                    .{ext}
                  </label>
                ))}
              </div>
            </details>
          );
        })}
        {!isFilterValid(filter) ? <p className="text-sm text-destructive">{t("catalog.types.invalid")}</p> : null}
      </CardPanel>
    </Card>
  );
}

// The run's settings as the flow keeps them, the refresh of the source list, and starting, continuing
// or dismissing a run.
function useDiscoverRun(store: FlowStore) {
  const t = useT();
  const state = catalogState(store);
  const [paths] = useFlowKey(state, "paths");
  const [pathsConfigured] = useFlowKey(state, "pathsConfigured");
  const [roots] = useFlowKey(state, "libraryRoots");
  const [recursive, setRecursive] = useFlowKey(state, "recursive");
  const [maxFiles, setMaxFiles] = useFlowKey(state, "maxFiles");
  const [chosenCategories, setCategories] = useFlowKeyOr(state, "categories", getCatalogDefaultCategories);
  const categories = chosenCategories ?? getCatalogDefaultCategories();
  const [filter, setFilter] = useFlowKey(state, "fileFilter");
  const [scanning] = useFlowKey(state, "isScanning");
  const [error] = useFlowKey(state, "error");
  const [resumable] = useFlowKey(state, "resumableScan");
  const [mergeScans, setMergeScans] = useFlowKey(state, "mergeScans");
  // Written by the run itself, so a run that ended while another page was shown still tells how.
  const [outcome] = useFlowKey(state, SCAN_OUTCOME_KEY);

  const configured = useRef(pathsConfigured);
  useEffect(() => void refreshDiscover(store), [store]);
  useEffect(() => {
    if (pathsConfigured && !configured.current) void refreshDiscover(store);
    configured.current = pathsConfigured;
  }, [pathsConfigured, store]);

  const selectedKeys = new Set(paths.flatMap((p) => [comparisonKey(p), identityKey(p)]));
  const isSelected = (r: CatalogRoot) => selectedKeys.has(comparisonKey(r.rootPath)) || selectedKeys.has(r.id);
  const canStart = paths.length > 0 && isFilterValid(filter) && !scanning;
  const detectors = isDetectorScan(categories);
  const profile = matchingProfile(categories);

  const run = async (kind: "index" | "scan", continuing: ResumableScan | null = null) => {
    await (kind === "index" ? runIndexWalk(store, t, continuing) : runDetectorScan(store, t, continuing));
  };
  const continueScan = (scan: ResumableScan) => {
    store.setMany({ paths: scan.rootPaths, pathsConfigured: true });
    void run(scan.mode === "catalog-index" ? "index" : "scan", scan);
  };
  const dismiss = (scan: ResumableScan) => {
    store.set("resumableScan", null);
    void catalogEngineApi.catalogDismissScan({ scanId: scan.scanId }).catch(() => {});
  };
  return {
    roots, recursive, setRecursive, maxFiles, setMaxFiles, categories, setCategories, filter, setFilter, scanning, error, resumable, mergeScans, setMergeScans, outcome,
    isSelected, canStart, detectors, profile, run, continueScan, dismiss,
  };
}

type DiscoverRun = ReturnType<typeof useDiscoverRun>;

export function DiscoverScreen({
  store,
  navigate,
  hasPreviousResult,
}: {
  store: FlowStore;
  navigate: Navigate;
  hasPreviousResult: boolean;
}) {
  const t = useT();
  const discover = useDiscoverRun(store);
  const { scanning, error, outcome, resumable, canStart, detectors, run } = discover;
  return (
    <div className="catalog-screen catalog-discover">
      <PageHeader title={t("catalog.discover.title")} subtitle={t("catalog.discover.subtitle")} />
      <ScanProgressCard store={store} />
      {error ? <Notice tone="error" title={t("catalog.discover.failed")}>{error}</Notice> : null}
      {outcome?.notice ? (
        outcome.truncated ? (
          <Notice tone="warning" title={t("catalog.discover.truncated")}>{outcome.notice}</Notice>
        ) : (
          <p className="catalog-notice" role="status">{outcome.notice}</p>
        )
      ) : null}
      {resumable && !scanning ? <ResumableScanCard scan={resumable} discover={discover} /> : null}
      <div className={scanning ? "catalog-config catalog-config--dimmed" : "catalog-config"}>
        <DiscoverSourcesCard store={store} navigate={navigate} discover={discover} />
        <FileTypesCard filter={discover.filter} setFilter={discover.setFilter} disabled={scanning} />
        <DetectorsCard discover={discover} hasPreviousResult={hasPreviousResult} />
      </div>
      <div className="catalog-row catalog-actions">
        {detectors ? (
          <Button variant="outline" disabled={!canStart} onClick={() => void run("index")}>
            {t("catalog.discover.index")}
          </Button>
        ) : null}
        <Button variant={resumable ? "default" : "proceed"} disabled={!canStart} onClick={() => void run(detectors ? "scan" : "index")}>
          {t("catalog.discover.start")}
        </Button>
      </div>
    </div>
  );
}

function ResumableScanCard({ scan, discover }: { scan: ResumableScan; discover: DiscoverRun }) {
  const t = useT();
  return (
    <Card>
      <CardHeader>
        <CardTitle>{t("catalog.discover.interrupted")}</CardTitle>
        <CardDescription className="ph-no-capture">
          {scan.lastDir
            ? t("catalog.discover.interruptedAt", { n: formatCount(scan.filesSeen), dir: scan.lastDir })
            : t("catalog.discover.interruptedSeen", { n: formatCount(scan.filesSeen) })}
        </CardDescription>
      </CardHeader>
      <CardPanel className="catalog-row">
        <Button onClick={() => discover.continueScan(scan)}>{t("catalog.discover.continue")}</Button>
        <Button variant="ghost" onClick={() => discover.dismiss(scan)}>
          {t("catalog.dismiss")}
        </Button>
      </CardPanel>
    </Card>
  );
}

function DiscoverSourcesCard({ store, navigate, discover }: { store: FlowStore; navigate: Navigate; discover: DiscoverRun }) {
  const t = useT();
  const { roots, scanning } = discover;
  return (
    <Card>
      <CardHeader>
        <CardTitle>{t("catalog.discover.sourcesForRun")}</CardTitle>
      </CardHeader>
      <CardPanel>
        {roots.length === 0 ? (
          <div className="catalog-empty">
            <p>{t("catalog.discover.noSources")}</p>
            <Button variant="outline" onClick={() => navigate("/cleanup/sources")}>
              {t("catalog.discover.openSources")}
            </Button>
          </div>
        ) : (
          <>
            <ul className="catalog-root-list">
              {roots.map((r) => {
                const online = r.online !== false;
                const selected = discover.isSelected(r);
                return (
                  <li key={r.id} className={online ? "catalog-root ph-no-capture" : "catalog-root catalog-root--offline ph-no-capture"}>
                    <label className="catalog-check">
                      <input type="checkbox" checked={selected} disabled={scanning || (!online && !selected)} onChange={(e) => toggleRoot(store, r, e.target.checked)} />
                      <span>
                        <strong>{r.label}</strong> <span className="catalog-path">{r.rootPath}</span>{" "}
                        <span className="text-muted-foreground">{t(online ? "catalog.discover.onlineIndexed" : "catalog.discover.offlineIndexed", { n: formatCount(r.fileCount ?? 0) })}</span>
                      </span>
                    </label>
                  </li>
                );
              })}
            </ul>
            <div className="catalog-row">
              <Button size="sm" variant="outline" disabled={scanning} onClick={() => store.setMany({ paths: roots.filter((r) => r.online !== false).map((r) => r.rootPath), pathsConfigured: true })}>
                {t("catalog.discover.selectOnline")}
              </Button>
              <Button size="sm" variant="ghost" disabled={scanning} onClick={() => store.setMany({ paths: [], pathsConfigured: true })}>
                {t("catalog.clear")}
              </Button>
            </div>
          </>
        )}
      </CardPanel>
    </Card>
  );
}

function DetectorsCard({ discover, hasPreviousResult }: { discover: DiscoverRun; hasPreviousResult: boolean }) {
  const t = useT();
  const { categories, setCategories, profile, scanning } = discover;
  return (
    <Card>
      <CardHeader>
        <CardTitle>{t("catalog.discover.detectors")}</CardTitle>
        <CardDescription>{scanEstimate(categories, t)}</CardDescription>
      </CardHeader>
      <CardPanel className="catalog-detectors">
        <div className="catalog-row" role="group" aria-label={t("catalog.discover.profile")}>
          {SCAN_PROFILES.map((p) => (
            <Button key={p.id} size="sm" variant={profile === p.id ? "default" : "outline"} aria-pressed={profile === p.id} disabled={scanning} onClick={() => setCategories({ ...p.categories })}>
              {t(`catalog.profile.${p.id}`)}
            </Button>
          ))}
          {profile === null ? <Badge variant="outline">{t("catalog.discover.custom")}</Badge> : null}
        </div>
        {profile === "index" ? <p className="text-sm text-muted-foreground">{t("catalog.discover.indexOnlyHelp")}</p> : null}
        {SCAN_DETECTORS.map((d) => (
          <label key={d.key} className="catalog-check catalog-detector">
            <input type="checkbox" disabled={scanning} checked={categories[d.key]} onChange={(e) => setCategories({ ...categories, [d.key]: e.target.checked })} />
            <span>
              <strong>{t(`catalog.detector.${d.key}.label`)}</strong>
              {d.cost === "slow" ? (
                <Badge variant="warning" title={t("catalog.discover.slowTitle")}>
                  {t("catalog.discover.slowBadge")}
                </Badge>
              ) : null}
              <span className="block text-sm text-muted-foreground">{t(`catalog.detector.${d.key}.description`)}</span>
            </span>
          </label>
        ))}
        <RunLimits discover={discover} hasPreviousResult={hasPreviousResult} />
      </CardPanel>
    </Card>
  );
}

function RunLimits({ discover, hasPreviousResult }: { discover: DiscoverRun; hasPreviousResult: boolean }) {
  const t = useT();
  const { scanning, maxFiles, setMaxFiles } = discover;
  const [maxText, setMaxText] = useState(String(maxFiles));
  return (
    <div className="catalog-row">
      <label className="catalog-check">
        <input type="checkbox" disabled={scanning} checked={discover.recursive} onChange={(e) => discover.setRecursive(e.target.checked)} /> {t("catalog.discover.recurse")}
      </label>
      <label className="catalog-field">
        <span>{t("catalog.discover.maxFiles")}</span>
        <input
          className="catalog-input"
          type="number"
          min={1}
          max={5000000}
          disabled={scanning}
          value={maxText}
          onChange={(e) => setMaxText(e.target.value)}
          onBlur={() => {
            const next = maxFilesFromText(maxText);
            setMaxFiles(next);
            setMaxText(String(next));
          }}
        />
      </label>
      {hasPreviousResult ? (
        <label className="catalog-check">
          <input type="checkbox" disabled={scanning} checked={discover.mergeScans} onChange={(e) => discover.setMergeScans(e.target.checked)} /> {t("catalog.discover.merge")}
        </label>
      ) : null}
    </div>
  );
}
