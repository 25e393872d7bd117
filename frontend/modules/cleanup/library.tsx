// The Library pillar's Sources and Discover screens: the folders the catalog knows, and the runs that
// index them or look through them for findings.
import { useCallback, useEffect, useRef, useState } from "react";
import type { FlowStore } from "../../flows/flow-store";
import { useFlowValue } from "../../flows/flow-store";
import { Alert, AlertDescription, AlertTitle } from "../../kit/alert";
import { Badge } from "../../kit/badge";
import { Button } from "../../kit/button";
import { Card, CardDescription, CardHeader, CardPanel, CardTitle } from "../../kit/card";
import { PageHeader, PathLink } from "../../kit/page-components";
import { Progress } from "../../kit/progress";
import { formatCount } from "../../services/format";
import { openPathDialog } from "../../services/native";
import { WizardNavBar } from "../../wizard/frame";
import { cleanPaths, comparisonKey, identityKey, wholeDrives } from "./catalog-paths";
import { useConfirm } from "./confirm";
import { organizeSidecarApi } from "./engine";
import {
  CANCELLING_PHASE,
  CATALOG_FILE_CATEGORIES,
  DEFAULT_CATALOG_FILE_FILTER,
  SCAN_DETECTORS,
  SCAN_PHASES,
  SCAN_PROFILES,
  STARTING_PHASE,
  cancelRun,
  isDetectorScan,
  isFilterValid,
  matchingProfile,
  maxFilesFromText,
  normalizeExtensions,
  refreshDiscover,
  runDetectorScan,
  runIndexWalk,
  scanEstimate,
  toggleRoot,
  type CatalogFileFilter,
  type RunOutcome,
} from "./scan";
import { getCatalogDefaultCategories } from "./settings";
import { catalogErrorText, durationText, plural } from "./texts";
import type { CatalogRoot, CatalogScanProgress, CatalogScanResult, ResumableScan, ScanCategories } from "./types";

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
  return typeof ms === "number" ? new Date(ms).toLocaleString() : "";
}

export function CatalogSourcesScreen({ navigate, onSourceRemoved }: { navigate: Navigate; onSourceRemoved: (rootPath: string) => void }) {
  const [roots, setRoots] = useState<CatalogRoot[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ rootPath: string; label: string } | null>(null);
  const { ask, dialog } = useConfirm();

  const reload = useCallback(async () => {
    try {
      const { roots } = await organizeSidecarApi.catalogListRoots({});
      setRoots(roots);
      setLoadError(null);
    } catch (e) {
      setRoots([]);
      setLoadError(catalogErrorText(e, "catalog-sources"));
    }
  }, []);
  useEffect(() => void reload(), [reload]);

  const add = async () => {
    setError(null);
    setNotice(null);
    try {
      const chosen = await openPathDialog({ directory: true, multiple: true, title: "Add source folder(s)", memoryKey: "catalog.library.add-sources" });
      const paths = cleanPaths(chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen]);
      if (paths.length === 0) return;
      const drives = wholeDrives(paths);
      if (
        drives.length > 0 &&
        !(await ask(`You selected an entire drive (${drives.join(", ")}). Vorn Catalog will scan it using the Discover file-type filters (or every file, if that is on). Continue?`))
      )
        return;
      await Promise.all(paths.map((rootPath) => organizeSidecarApi.catalogRegisterRoot({ rootPath })));
      await reload();
      setNotice(`${formatCount(paths.length)} source ${paths.length === 1 ? "added" : "folders added"}. Open Discover when you are ready to index and scan them.`);
    } catch (e) {
      setError(catalogErrorText(e, "catalog-add-source"));
    }
  };

  const save = async () => {
    if (!editing) return;
    const label = editing.label.trim();
    if (!label) return setError("A source name cannot be empty.");
    try {
      await organizeSidecarApi.catalogRegisterRoot({ rootPath: editing.rootPath, label });
      setEditing(null);
      setError(null);
      await reload();
    } catch (e) {
      setError(catalogErrorText(e, "catalog-edit-source"));
    }
  };

  const remove = async (root: CatalogRoot) => {
    if (!(await ask(`Remove this source from Vorn Catalog?\n\n${root.rootPath}\n\nThis removes its catalog entries only. Files on disk are not deleted.`))) return;
    try {
      const { removed } = await organizeSidecarApi.catalogRemoveRoot({ rootPath: root.rootPath });
      if (removed) {
        setNotice(`Removed ${root.label} from the catalog.`);
        onSourceRemoved(root.rootPath);
      }
      await reload();
    } catch (e) {
      setError(catalogErrorText(e, "catalog-remove-source"));
    }
  };

  const count = roots?.length ?? 0;
  return (
    <div className="catalog-screen catalog-sources">
      {dialog}
      <PageHeader
        title="Add sources"
        subtitle="Choose the folders and drives you want Library to know about. You decide when Discover scans them."
        actions={
          <>
            <Button variant="outline" onClick={() => void reload()}>
              Refresh
            </Button>
            <Button onClick={() => void add()}>Add source folder</Button>
          </>
        }
      />
      {loadError ? <Notice tone="warning" title="Sources unavailable">{loadError}</Notice> : null}
      {error ? <Notice tone="error">{error}</Notice> : null}
      {notice ? <p className="catalog-notice" role="status">{notice}</p> : null}
      <Card>
        <CardHeader>
          <CardTitle>{`${count} source${count === 1 ? "" : "s"}`}</CardTitle>
          <CardDescription>Edit a display name, see whether a folder is online, or remove it from the catalog.</CardDescription>
        </CardHeader>
        <CardPanel>
          {roots === null ? (
            <p role="status">Loading sources...</p>
          ) : roots.length === 0 ? (
            <div className="catalog-empty">
              <p>No sources yet. Add the folders you want Vorn Catalog to inspect.</p>
              <Button onClick={() => void add()}>Add your first source</Button>
            </div>
          ) : (
            <ul className="catalog-root-list">
              {roots.map((root) => (
                <li key={root.id} className="catalog-root ph-no-capture" data-root={root.rootPath}>
                  {editing?.rootPath === root.rootPath ? (
                    <form
                      className="catalog-root__edit"
                      onSubmit={(e) => {
                        e.preventDefault();
                        void save();
                      }}
                    >
                      <label>
                        <span className="sr-only">Source name</span>
                        <input className="catalog-input" aria-label="Source name" value={editing.label} onChange={(e) => setEditing({ ...editing, label: e.target.value })} />
                      </label>
                      <Button type="submit" size="sm">
                        Save
                      </Button>
                      <Button type="button" size="sm" variant="ghost" onClick={() => setEditing(null)}>
                        Cancel
                      </Button>
                    </form>
                  ) : (
                    <div className="catalog-root__main">
                      <strong>{root.label}</strong>
                      <PathLink path={root.rootPath} kind="folder" />
                      <span className="catalog-root__meta">
                        <Badge variant={root.online === false ? "outline" : "success"}>{root.online === false ? "Offline" : "Online"}</Badge>{" "}
                        {`${formatCount(root.fileCount ?? 0)} ${plural(root.fileCount ?? 0, "indexed file")}`}
                        {root.lastScanAt ? ` · last indexed ${rootDate(root.lastScanAt)}` : " · Not indexed yet"}
                      </span>
                    </div>
                  )}
                  {editing?.rootPath === root.rootPath ? null : (
                    <div className="catalog-root__actions">
                      <Button size="sm" variant="ghost" aria-label={`Edit ${root.label}`} onClick={() => setEditing({ rootPath: root.rootPath, label: root.label })}>
                        Edit
                      </Button>
                      <Button size="sm" variant="outline" aria-label={`Remove ${root.label}`} onClick={() => void remove(root)}>
                        Remove
                      </Button>
                    </div>
                  )}
                </li>
              ))}
            </ul>
          )}
        </CardPanel>
      </Card>
      {roots && roots.length > 0 ? (
        <WizardNavBar
          hint="Sources are set up. Discover is where Vorn Catalog walks them and runs the detectors that produce findings for Protect."
          next={{ label: "Open Discover", onClick: () => navigate("/cleanup/discover") }}
        />
      ) : null}
    </div>
  );
}

function ScanProgressCard({ store }: { store: FlowStore }) {
  const [progress] = useFlowValue<CatalogScanProgress | null>(store, "progress", null);
  const [scanning] = useFlowValue<boolean>(store, "isScanning", false);
  const [cancelling] = useFlowValue<boolean>(store, "isCancelling", false);
  const [startedAt] = useFlowValue<number | null>(store, "startedAt", null);
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    if (!scanning) return;
    const timer = setInterval(() => setNow(performance.now()), 250);
    return () => clearInterval(timer);
  }, [scanning]);
  if (!scanning && !progress) return null;
  const phase = cancelling ? CANCELLING_PHASE : progress ? (SCAN_PHASES[progress.phase] ?? { label: progress.phase, explanation: "" }) : STARTING_PHASE;
  const percent = Math.round(Math.min(100, Math.max(0, (progress?.progress ?? 0) * 100)));
  return (
    <Card className="catalog-scan-progress" data-testid="catalog-scan-progress">
      <CardHeader>
        <CardTitle>{`Scanning - ${phase.label}`}</CardTitle>
      </CardHeader>
      <CardPanel>
        <dl className="catalog-figures">
          <div>
            <dt>Files seen</dt>
            <dd>{progress ? formatCount(progress.filesSeen) : "-"}</dd>
          </div>
          <div>
            <dt>Progress</dt>
            <dd>{`${percent}%`}</dd>
          </div>
          <div>
            <dt>Elapsed</dt>
            <dd>{scanning && startedAt !== null ? durationText(now - startedAt) : "-"}</dd>
          </div>
        </dl>
        <Progress value={percent} aria-label="Scan progress" />
        <p className="text-sm text-muted-foreground">{phase.explanation}</p>
        {progress?.message ? <code className="catalog-code ph-no-capture">{progress.message}</code> : null}
        <div>
          <Button variant="destructive" disabled={cancelling} onClick={() => void cancelRun(store)}>
            {cancelling ? "Cancelling…" : "Cancel"}
          </Button>
        </div>
      </CardPanel>
    </Card>
  );
}

function FileTypesCard({ filter, setFilter, disabled }: { filter: CatalogFileFilter; setFilter: (f: CatalogFileFilter) => void; disabled: boolean }) {
  const setExtensions = (list: string[]) => setFilter({ includeAllFiles: false, extensions: normalizeExtensions(list) });
  const selected = new Set(filter.extensions);
  return (
    <Card>
      <CardHeader>
        <CardTitle>File types</CardTitle>
        <CardDescription>Choose exact extensions per category, or include every file under the selected sources.</CardDescription>
      </CardHeader>
      <CardPanel className="catalog-file-types">
        <div className="catalog-row">
          <Button variant={filter.includeAllFiles ? "default" : "outline"} aria-pressed={filter.includeAllFiles} disabled={disabled} onClick={() => setFilter({ ...filter, includeAllFiles: !filter.includeAllFiles })}>
            {filter.includeAllFiles ? "Including every file" : "Include every file"}
          </Button>
          <span className="text-sm text-muted-foreground">
            {filter.includeAllFiles ? "Extension filters are ignored while every file is on." : `${filter.extensions.length} extension${filter.extensions.length === 1 ? "" : "s"} selected`}
          </span>
        </div>
        {CATALOG_FILE_CATEGORIES.map((cat) => {
          const count = cat.extensions.filter((e) => selected.has(e)).length;
          const summary = count === 0 ? "None" : count === cat.extensions.length ? `All ${cat.extensions.length}` : `${count} of ${cat.extensions.length}`;
          return (
            <details key={cat.id} className="catalog-file-category">
              <summary>
                {cat.label} <span className="text-muted-foreground">{summary}</span>
              </summary>
              <div className="catalog-row">
                <Button size="xs" variant="outline" disabled={disabled || count === cat.extensions.length} onClick={() => setExtensions([...filter.extensions, ...cat.extensions])}>
                  Select all
                </Button>
                <Button size="xs" variant="ghost" disabled={disabled || count === 0} onClick={() => setExtensions(filter.extensions.filter((e) => !(cat.extensions as readonly string[]).includes(e)))}>
                  Clear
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
        {!isFilterValid(filter) ? <p className="text-sm text-destructive">Select at least one extension, or turn on Include every file.</p> : null}
      </CardPanel>
    </Card>
  );
}

export function DiscoverScreen({
  store,
  navigate,
  onScanFinished,
  hasPreviousResult,
}: {
  store: FlowStore;
  navigate: Navigate;
  onScanFinished: (result: CatalogScanResult, paths: string[]) => void;
  hasPreviousResult: boolean;
}) {
  const [paths] = useFlowValue<string[]>(store, "paths", []);
  const [pathsConfigured] = useFlowValue<boolean>(store, "pathsConfigured", false);
  const [roots] = useFlowValue<CatalogRoot[]>(store, "libraryRoots", []);
  const [recursive, setRecursive] = useFlowValue<boolean>(store, "recursive", true);
  const [maxFiles, setMaxFiles] = useFlowValue<number>(store, "maxFiles", 100000);
  const [categories, setCategories] = useFlowValue<ScanCategories>(store, "categories", () => getCatalogDefaultCategories());
  const [filter, setFilter] = useFlowValue<CatalogFileFilter>(store, "fileFilter", DEFAULT_CATALOG_FILE_FILTER);
  const [scanning] = useFlowValue<boolean>(store, "isScanning", false);
  const [error] = useFlowValue<string | null>(store, "error", null);
  const [resumable] = useFlowValue<ResumableScan | null>(store, "resumableScan", null);
  const [mergeScans, setMergeScans] = useFlowValue<boolean>(store, "mergeScans", false);
  const [outcome, setOutcome] = useState<RunOutcome | null>(null);
  const [maxText, setMaxText] = useState(String(maxFiles));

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
    setOutcome(null);
    const result = kind === "index" ? await runIndexWalk(store, continuing) : await runDetectorScan(store, onScanFinished, continuing);
    setOutcome(result);
  };
  const continueScan = (scan: ResumableScan) => {
    store.setMany({ paths: scan.rootPaths, pathsConfigured: true });
    void run(scan.mode === "catalog-index" ? "index" : "scan", scan);
  };
  const dismiss = (scan: ResumableScan) => {
    store.set("resumableScan", null);
    void organizeSidecarApi.catalogDismissScan({ scanId: scan.scanId }).catch(() => {});
  };

  return (
    <div className="catalog-screen catalog-discover">
      <PageHeader title="Discover files" subtitle="Scan your selected sources to build the Library index and find work for Organize and Protect. Nothing changes on disk." />
      <ScanProgressCard store={store} />
      {error ? <Notice tone="error" title="Scan failed">{error}</Notice> : null}
      {outcome?.notice ? (
        outcome.truncated ? (
          <Notice tone="warning" title="Scan truncated">{outcome.notice}</Notice>
        ) : (
          <p className="catalog-notice" role="status">{outcome.notice}</p>
        )
      ) : null}
      {resumable && !scanning ? (
        <Card>
          <CardHeader>
            <CardTitle>Interrupted scan available</CardTitle>
            <CardDescription className="ph-no-capture">
              {`${formatCount(resumable.filesSeen)} files seen${resumable.lastDir ? ` · last folder ${resumable.lastDir}` : ""}. Continue from the catalog checkpoint or start fresh.`}
            </CardDescription>
          </CardHeader>
          <CardPanel className="catalog-row">
            <Button onClick={() => continueScan(resumable)}>Continue scan</Button>
            <Button variant="ghost" onClick={() => dismiss(resumable)}>
              Dismiss
            </Button>
          </CardPanel>
        </Card>
      ) : null}
      <div className={scanning ? "catalog-config catalog-config--dimmed" : "catalog-config"}>
        <Card>
          <CardHeader>
            <CardTitle>Sources for this run</CardTitle>
          </CardHeader>
          <CardPanel>
            {roots.length === 0 ? (
              <div className="catalog-empty">
                <p>Discover scans folders you register under Sources. Add at least one source, then come back here to run detectors.</p>
                <Button variant="outline" onClick={() => navigate("/cleanup/sources")}>
                  Open Sources
                </Button>
              </div>
            ) : (
              <>
                <ul className="catalog-root-list">
                  {roots.map((r) => {
                    const online = r.online !== false;
                    const selected = isSelected(r);
                    return (
                      <li key={r.id} className={online ? "catalog-root ph-no-capture" : "catalog-root catalog-root--offline ph-no-capture"}>
                        <label className="catalog-check">
                          <input type="checkbox" checked={selected} disabled={scanning || (!online && !selected)} onChange={(e) => toggleRoot(store, r, e.target.checked)} />
                          <span>
                            <strong>{r.label}</strong> <span className="catalog-path">{r.rootPath}</span>{" "}
                            <span className="text-muted-foreground">{`${online ? "Online" : "Offline"} · ${formatCount(r.fileCount ?? 0)} indexed`}</span>
                          </span>
                        </label>
                      </li>
                    );
                  })}
                </ul>
                <div className="catalog-row">
                  <Button size="sm" variant="outline" disabled={scanning} onClick={() => store.setMany({ paths: roots.filter((r) => r.online !== false).map((r) => r.rootPath), pathsConfigured: true })}>
                    Select online
                  </Button>
                  <Button size="sm" variant="ghost" disabled={scanning} onClick={() => store.setMany({ paths: [], pathsConfigured: true })}>
                    Clear
                  </Button>
                </div>
              </>
            )}
          </CardPanel>
        </Card>
        <FileTypesCard filter={filter} setFilter={setFilter} disabled={scanning} />
        <Card>
          <CardHeader>
            <CardTitle>Detectors</CardTitle>
            <CardDescription>{scanEstimate(categories)}</CardDescription>
          </CardHeader>
          <CardPanel className="catalog-detectors">
            <div className="catalog-row" role="group" aria-label="Scan profile">
              {SCAN_PROFILES.map((p) => (
                <Button key={p.id} size="sm" variant={profile === p.id ? "default" : "outline"} aria-pressed={profile === p.id} disabled={scanning} onClick={() => setCategories({ ...p.categories })}>
                  {p.label}
                </Button>
              ))}
              {profile === null ? <Badge variant="outline">Custom</Badge> : null}
            </div>
            {profile === "index" ? <p className="text-sm text-muted-foreground">Walks matching files into the Library only. No probes, hashes, or cleanup findings. Use this for large libraries.</p> : null}
            {SCAN_DETECTORS.map((d) => (
              <label key={d.key} className="catalog-check catalog-detector">
                <input type="checkbox" disabled={scanning} checked={categories[d.key]} onChange={(e) => setCategories({ ...categories, [d.key]: e.target.checked })} />
                <span>
                  <strong>{d.label}</strong>
                  {d.cost === "slow" ? (
                    <Badge variant="warning" title="Heaviest detector. Scales with file length, can be seconds per file.">
                      decode-bound
                    </Badge>
                  ) : null}
                  <span className="block text-sm text-muted-foreground">{d.description}</span>
                </span>
              </label>
            ))}
            <div className="catalog-row">
              <label className="catalog-check">
                <input type="checkbox" disabled={scanning} checked={recursive} onChange={(e) => setRecursive(e.target.checked)} /> Recurse subfolders
              </label>
              <label className="catalog-field">
                <span>Max files</span>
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
                  <input type="checkbox" disabled={scanning} checked={mergeScans} onChange={(e) => setMergeScans(e.target.checked)} /> Merge with prior scan
                </label>
              ) : null}
            </div>
          </CardPanel>
        </Card>
      </div>
      <div className="catalog-row catalog-actions">
        {detectors ? (
          <Button variant="outline" disabled={!canStart} onClick={() => void run("index")}>
            Index library
          </Button>
        ) : null}
        <Button variant={resumable ? "default" : "proceed"} disabled={!canStart} onClick={() => void run(detectors ? "scan" : "index")}>
          Start discovery
        </Button>
      </div>
    </div>
  );
}

