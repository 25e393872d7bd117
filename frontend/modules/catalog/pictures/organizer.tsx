// The pictures organiser: analyse the pictures under the catalog's sources on this computer, browse and
// search the smart collections, teach a collection with yes/no labels, and copy pictures into a new
// folder tree by a plan that can be undone. Sources are only read; the copy is the only write.
import { useCallback, useEffect, useRef, useState } from "react";
import { useFlowStore, useFlowValue } from "../../../flows/flow-store";
import { Button } from "../../../kit/button";
import { Card, CardHeader, CardPanel, CardTitle } from "../../../kit/card";
import { PageHeader } from "../../../kit/page-components";
import { Progress } from "../../../kit/progress";
import { PresetControls } from "../../../presets/preset-controls";
import { MediaPreview } from "../../../preview/media-preview";
import { formatCount } from "../../../services/format";
import { useT } from "../../../services/i18n-provider";
import { useRememberedDirectory } from "../../../services/native";
import { useConfirm } from "../confirm";
import { catalogEngineApi } from "../engine";
import { catalogErrorText, type CatalogTextKey } from "../texts";
import type { CatalogRoot } from "../types";
import type { PictureAnalysisJob, PictureCollection, PictureCopyJob, PictureCopyLayout, PictureCopyPlanItem, PictureItem, PictureModelStatus } from "./commands";
import "./pictures.css";
import { ALL, ANALYSIS_KEY, PAGE_SIZE, analysisPercent, analysisRunning, canApply, copyConfirmText, copyPlanRequest, plannedCount } from "./organizer-state";

type Stage = "analyze" | "gallery" | "plan" | "results";
const STAGES: [Stage, CatalogTextKey][] = [
  ["analyze", "catalog.pictures.stage.analyze"],
  ["gallery", "catalog.pictures.stage.gallery"],
  ["plan", "catalog.pictures.stage.plan"],
  ["results", "catalog.pictures.stage.results"],
];

const messageOf = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");

export function PicturesOrganizer() {
  const t = useT();
  const store = useFlowStore("cleanup");
  const { ask, dialog } = useConfirm();
  const [stage, setStage] = useState<Stage>("analyze");
  const [roots, setRoots] = useState<CatalogRoot[] | null>(null);
  const [chosenRoots, setChosenRoots] = useState<ReadonlySet<string>>(new Set());
  const [model, setModel] = useState<PictureModelStatus | null>(null);
  const [job, setJob] = useFlowValue<PictureAnalysisJob | null>(store, ANALYSIS_KEY, null);
  const [collections, setCollections] = useState<PictureCollection[]>([]);
  const [collectionId, setCollectionId] = useState(ALL);
  const [search, setSearch] = useState("");
  const [items, setItems] = useState<PictureItem[]>([]);
  const [total, setTotal] = useState(0);
  const [searchMode, setSearchMode] = useState<string | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [previewed, setPreviewed] = useState<PictureItem | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [destination, setDestination] = useRememberedDirectory("catalog.pictures-organizer.destination");
  const [layout, setLayout] = useState<PictureCopyLayout>("primary_category");
  const [copyJob, setCopyJob] = useState<PictureCopyJob | null>(null);
  const [planItems, setPlanItems] = useState<PictureCopyPlanItem[]>([]);
  const [modelFolder, setModelFolder] = useState("");
  const rootsTaken = useRef(false);
  const searchRef = useRef(search);
  searchRef.current = search;

  const fail = useCallback((e: unknown) => setError(messageOf(e) || catalogErrorText(e, "catalog-pictures", t)), [t]);

  useEffect(() => {
    catalogEngineApi
      .catalogListRoots({})
      .then(({ roots: listed }) => {
        setRoots(listed);
        if (!rootsTaken.current) {
          rootsTaken.current = true;
          setChosenRoots(new Set(listed.map((r) => r.rootPath)));
        }
      })
      .catch(fail);
    catalogEngineApi
      .pictureModelStatus({})
      .then(({ status }) => setModel(status))
      .catch(fail);
    catalogEngineApi
      .pictureListCollections({})
      .then(({ collections: listed }) => setCollections(listed))
      .catch(fail);
    catalogEngineApi
      .pictureGetAnalysisJob({})
      .then(({ job: latest }) => setJob(latest ?? null))
      .catch(() => {});
  }, [fail, setJob]);

  const running = analysisRunning(job);
  const jobId = job?.id ?? null;
  // A finished analysis changes the collections.
  useEffect(() => {
    if (jobId && !running) catalogEngineApi.pictureListCollections({}).then(({ collections: listed }) => setCollections(listed)).catch(() => {});
  }, [jobId, running]);

  const pageRequest = useRef(0);
  const loadPage = useCallback(
    async (offset: number) => {
      // Only the latest load shows: an answer to an earlier search or collection is dropped.
      const mine = ++pageRequest.current;
      setBusy(true);
      setError(null);
      try {
        const query = searchRef.current.trim();
        if (query) {
          const answer = await catalogEngineApi.pictureSemanticSearch({ query, collectionId, offset, limit: PAGE_SIZE });
          if (mine !== pageRequest.current) return;
          setItems((prev) => (offset === 0 ? answer.items : [...prev, ...answer.items]));
          setTotal(answer.total);
          setSearchMode(answer.mode);
          if (answer.message) setError(answer.message);
        } else {
          const answer = await catalogEngineApi.pictureListItems({ collectionId, offset, limit: PAGE_SIZE });
          if (mine !== pageRequest.current) return;
          setItems((prev) => (offset === 0 ? answer.items : [...prev, ...answer.items]));
          setTotal(answer.total);
          setSearchMode(null);
        }
      } catch (e) {
        if (mine === pageRequest.current) fail(e);
      } finally {
        if (mine === pageRequest.current) setBusy(false);
      }
    },
    [collectionId, fail],
  );

  useEffect(() => {
    if (stage === "gallery") void loadPage(0);
  }, [stage, collectionId, search, loadPage]);

  const guarded = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const startAnalysis = () =>
    guarded(async () => {
      setError(null);
      const { job: started } = await catalogEngineApi.pictureStartAnalysis({ rootPaths: [...chosenRoots] });
      setJob(started);
      setStage("analyze");
    });
  const cancelAnalysis = () => job && guarded(async () => setJob((await catalogEngineApi.pictureCancelAnalysis({ jobId: job.id })).job));
  const installModel = () => {
    const folder = modelFolder.trim();
    if (!folder) return setError(t("catalog.pictures.enterModelFolder"));
    return guarded(async () => setModel((await catalogEngineApi.pictureInstallModel({ sourcePath: folder })).status));
  };

  const toggle = (item: PictureItem) => {
    setPreviewed(item);
    setSelected((prev) => {
      const next = new Set(prev);
      if (!next.delete(item.fileId)) next.add(item.fileId);
      return next;
    });
  };
  const label = (value: "positive" | "negative") =>
    guarded(async () => {
      await catalogEngineApi.pictureSetLabels({ labels: [...selected].map((fileId) => ({ fileId, collectionId, label: value })) });
      setSelected(new Set());
      await loadPage(0);
    });

  const buildPlan = () => {
    if (!destination.trim()) return setError(t("catalog.pictures.chooseDestination"));
    return guarded(async () => {
      setError(null);
      const answer = await catalogEngineApi.pictureBuildCopyPlan(copyPlanRequest(destination, layout, collectionId, [...selected]));
      setCopyJob(answer.job);
      setPlanItems(answer.items ?? []);
      if (answer.blockedReason) setError(answer.blockedReason);
      setStage("plan");
    });
  };
  const applyPlan = async () => {
    if (!copyJob || copyJob.status === "preflight_failed") return;
    const count = plannedCount(copyJob, planItems);
    if (!(await ask(copyConfirmText(count, copyJob.destinationRoot ?? destination.trim(), t)))) return;
    await guarded(async () => {
      setCopyJob((await catalogEngineApi.pictureApplyCopyPlan({ jobId: copyJob.id })).job);
      setStage("results");
    });
  };
  const undoCopy = () => copyJob && guarded(async () => setCopyJob((await catalogEngineApi.pictureUndoCopy({ jobId: copyJob.id })).job));

  const labelsAllowed = selected.size > 0 && collectionId !== ALL;

  return (
    <div className="catalog-screen catalog-pictures">
      {dialog}
      <PresetControls operation="cleanup.pictures" settings={{ layout }} disabled={busy || copyJob?.status === "running"} onApply={(s) => (s.layout === "collection_folders" || s.layout === "primary_category") && setLayout(s.layout)} />
      <PageHeader title={t("catalog.pictures.title")} subtitle={t("catalog.pictures.subtitle")} />
      <div className="catalog-tabs" role="tablist" aria-label={t("catalog.pictures.stages")}>
        {STAGES.map(([id, key]) => (
          <button key={id} type="button" role="tab" className="catalog-tab" aria-selected={stage === id} onClick={() => setStage(id)}>
            {t(key)}
          </button>
        ))}
      </div>
      {error ? (
        <div className="catalog-row" role="alert">
          <p className="text-sm text-destructive-foreground">{error}</p>
          <Button size="sm" variant="ghost" onClick={() => setError(null)}>
            {t("catalog.dismiss")}
          </Button>
        </div>
      ) : null}

      {stage === "analyze" ? (
        <div className="catalog-empty-cards">
          <Card>
            <CardHeader>
              <CardTitle role="heading" aria-level={2}>
                {t("catalog.pictures.roots")}
              </CardTitle>
            </CardHeader>
            <CardPanel className="flex flex-col gap-3">
              <p className="text-sm text-muted-foreground">{t("catalog.pictures.rootsHelp")}</p>
              {roots && roots.length === 0 ? (
                <p className="text-sm">{t("catalog.pictures.noRoots")}</p>
              ) : (
                <ul className="catalog-root-list ph-no-capture">
                  {(roots ?? []).map((root) => (
                    <li key={root.id} className={root.online === false ? "catalog-root catalog-root--offline" : "catalog-root"}>
                      <label className="catalog-check">
                        <input
                          type="checkbox"
                          checked={chosenRoots.has(root.rootPath)}
                          onChange={() =>
                            setChosenRoots((prev) => {
                              const next = new Set(prev);
                              if (!next.delete(root.rootPath)) next.add(root.rootPath);
                              return next;
                            })
                          }
                        />
                        <span className="catalog-root__main">
                          <span>{root.label}</span>
                          <span className="catalog-path">{root.rootPath}</span>
                        </span>
                      </label>
                      {root.online === false ? <span className="catalog-pill">{t("catalog.pictures.offline")}</span> : null}
                    </li>
                  ))}
                </ul>
              )}
              <div className="catalog-row">
                <Button disabled={busy || chosenRoots.size === 0 || running} onClick={() => void startAnalysis()}>
                  {t("catalog.pictures.startAnalysis")}
                </Button>
                {running ? (
                  <Button variant="outline" onClick={() => void cancelAnalysis()}>
                    {t("catalog.cancel")}
                  </Button>
                ) : null}
              </div>
            </CardPanel>
          </Card>
          <Card>
            <CardHeader>
              <CardTitle role="heading" aria-level={2}>
                {t("catalog.pictures.modelTitle")}
              </CardTitle>
            </CardHeader>
            <CardPanel className="flex flex-col gap-3">
              <p className="text-sm text-muted-foreground">{t("catalog.pictures.modelHelp")}</p>
              <p className="text-sm">
                {t("catalog.pictures.model", { state: model?.state ?? "…" })}
                {model?.message ? ` ${model.message}` : ""}
              </p>
              <div className="catalog-row">
                <input className="catalog-input ph-no-capture" aria-label={t("catalog.pictures.modelPath")} placeholder={t("catalog.pictures.modelFolder")} value={modelFolder} onChange={(e) => setModelFolder(e.target.value)} />
                <Button variant="outline" disabled={busy} onClick={() => void installModel()}>
                  {t("catalog.pictures.installModel")}
                </Button>
              </div>
              {job ? (
                <div className="flex flex-col gap-2" role="status">
                  <p className="text-sm">{t("catalog.pictures.job", { id: job.id, status: job.status, phase: job.phase ?? "" })}</p>
                  <Progress value={analysisPercent(job)} aria-label={t("catalog.pictures.progress")} />
                  {job.message ? <p className="text-sm text-muted-foreground ph-no-capture">{job.message}</p> : null}
                  <p className="text-sm text-muted-foreground">
                    {t("catalog.pictures.counts", {
                      analyzed: formatCount(job.analyzed ?? 0),
                      reused: formatCount(job.reused ?? 0),
                      skipped: formatCount(job.skipped ?? 0),
                      failed: formatCount(job.failed ?? 0),
                      remaining: formatCount(job.remaining ?? 0),
                    })}
                  </p>
                </div>
              ) : (
                <p className="text-sm text-muted-foreground">{t("catalog.pictures.noJob")}</p>
              )}
            </CardPanel>
          </Card>
        </div>
      ) : null}

      {stage === "gallery" ? (
        <div className="catalog-pictures-gallery">
          <Card>
            <CardHeader>
              <CardTitle role="heading" aria-level={2}>
                {t("catalog.pictures.collections")}
              </CardTitle>
            </CardHeader>
            <CardPanel className="flex flex-col gap-3">
              <form
                className="catalog-row"
                onSubmit={(e) => {
                  e.preventDefault();
                  void loadPage(0);
                }}
              >
                <input className="catalog-input" type="search" aria-label={t("catalog.pictures.searchHint")} placeholder={t("catalog.pictures.searchHint")} value={search} onChange={(e) => setSearch(e.target.value)} />
                <Button type="submit" variant="outline" size="sm">
                  {t("catalog.pictures.search")}
                </Button>
                {searchMode ? <span className="text-sm text-muted-foreground">{searchMode === "semantic" ? t("catalog.pictures.searchBySense") : searchMode === "filename" ? t("catalog.pictures.searchByName") : t("catalog.pictures.searchMode", { mode: searchMode })}</span> : null}
              </form>
              <div className="catalog-row" role="group" aria-label={t("catalog.pictures.collections")}>
                {[{ id: ALL, name: t("catalog.pictures.allPictures") }, ...collections.filter((c) => c.id !== ALL)].map((c) => (
                  <Button key={c.id} size="sm" variant={c.id === collectionId ? "default" : "outline"} aria-pressed={c.id === collectionId} onClick={() => setCollectionId(c.id)}>
                    {c.name}
                  </Button>
                ))}
              </div>
              <div className="catalog-row">
                <Button size="sm" variant="outline" disabled={!labelsAllowed || busy} onClick={() => void label("positive")}>
                  {t("catalog.pictures.inCollection")}
                </Button>
                <Button size="sm" variant="outline" disabled={!labelsAllowed || busy} onClick={() => void label("negative")}>
                  {t("catalog.pictures.notThis")}
                </Button>
                <Button size="sm" disabled={selected.size === 0} onClick={() => setStage("plan")}>
                  {selected.size > 0 ? t("catalog.pictures.planCopy", { n: formatCount(selected.size) }) : t("catalog.pictures.planCopyAll")}
                </Button>
              </div>
              <p className="text-sm text-muted-foreground" aria-live="polite">
                {t("catalog.pictures.total", { count: total, n: formatCount(total) })}
                {busy ? t("catalog.pictures.loading") : ""}
              </p>
              <ul className="catalog-picture-grid ph-no-capture">
                {items.map((item) => (
                  <li key={item.fileId}>
                    <button type="button" className="catalog-picture" aria-pressed={selected.has(item.fileId)} onClick={() => toggle(item)}>
                      <span className="catalog-picture__name">{item.name}</span>
                      <span className="catalog-picture__meta">
                        {item.primaryCategory || "-"} · {item.effectiveDate?.yearMonth || t("catalog.pictures.unknownDate")}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
              {items.length < total ? (
                <Button variant="outline" size="sm" disabled={busy} onClick={() => void loadPage(items.length)}>
                  {t("catalog.loadMore")}
                </Button>
              ) : null}
            </CardPanel>
          </Card>
          <Card>
            <CardHeader>
              <CardTitle role="heading" aria-level={2}>
                {t("catalog.pictures.preview")}
              </CardTitle>
            </CardHeader>
            <CardPanel className="flex flex-col gap-3">
              {previewed ? <PictureFacts item={previewed} /> : <p className="text-sm text-muted-foreground">{t("catalog.pictures.selectToPreview")}</p>}
            </CardPanel>
          </Card>
        </div>
      ) : null}

      {stage === "plan" ? (
        <Card>
          <CardHeader>
            <CardTitle role="heading" aria-level={2}>
              {t("catalog.pictures.planTitle")}
            </CardTitle>
          </CardHeader>
          <CardPanel className="flex flex-col gap-3">
            <p className="text-sm text-muted-foreground">{t("catalog.pictures.planHelp")}</p>
            <div className="catalog-row">
              <input className="catalog-input ph-no-capture" aria-label={t("catalog.pictures.destination")} placeholder={t("catalog.pictures.destination")} value={destination} onChange={(e) => setDestination(e.target.value)} />
              <select className="catalog-select" aria-label={t("catalog.pictures.layout")} value={layout} onChange={(e) => setLayout(e.target.value as PictureCopyLayout)}>
                <option value="primary_category">{t("catalog.pictures.layoutCategory")}</option>
                <option value="collection_folders">{t("catalog.pictures.layoutCollections")}</option>
              </select>
              <Button variant="outline" disabled={busy} onClick={() => void buildPlan()}>
                {t("catalog.pictures.buildPlan")}
              </Button>
              <Button disabled={busy || !canApply(copyJob)} onClick={() => void applyPlan()}>
                {t("catalog.pictures.applyCopy")}
              </Button>
            </div>
            {copyJob?.message || typeof copyJob?.freeBytes === "number" ? (
              <p className="text-sm">
                {copyJob?.message ?? ""}
                {typeof copyJob?.freeBytes === "number" ? t("catalog.pictures.space", { free: formatCount(copyJob.freeBytes), need: formatCount(copyJob.requiredBytes ?? 0) }) : ""}
              </p>
            ) : null}
            {planItems.length > 0 ? (
              <>
                <table className="catalog-simple-table">
                  <thead>
                    <tr>
                      <th>{t("catalog.pictures.col.source")}</th>
                      <th>{t("catalog.pictures.col.destination")}</th>
                      <th>{t("catalog.pictures.col.collision")}</th>
                      <th>{t("catalog.pictures.col.reason")}</th>
                    </tr>
                  </thead>
                  <tbody className="ph-no-capture">
                    {planItems.map((item) => (
                      <tr key={item.id}>
                        <td>{item.sourcePath}</td>
                        <td>{item.destinationPath}</td>
                        <td>{item.collision ?? ""}</td>
                        <td>{item.reason ?? ""}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
                <p className="text-sm text-muted-foreground">{t("catalog.pictures.showingAll", { n: formatCount(planItems.length) })}</p>
              </>
            ) : (
              <p className="text-sm text-muted-foreground">{t("catalog.pictures.buildToPreview")}</p>
            )}
          </CardPanel>
        </Card>
      ) : null}

      {stage === "results" ? (
        <Card>
          <CardHeader>
            <CardTitle role="heading" aria-level={2}>
              {t("catalog.pictures.resultsTitle")}
            </CardTitle>
          </CardHeader>
          <CardPanel className="flex flex-col gap-3">
            {copyJob ? (
              <>
                <p className="text-sm" role="status">
                  {t("catalog.pictures.status", { status: copyJob.status })}
                </p>
                <p className="text-sm">
                  {t("catalog.pictures.copyCounts", { copied: formatCount(copyJob.copied ?? 0), skipped: formatCount(copyJob.skipped ?? 0), failed: formatCount(copyJob.failed ?? 0) })}
                </p>
                {copyJob.resultsLogPath ? <p className="catalog-path ph-no-capture">{copyJob.resultsLogPath}</p> : null}
                <div>
                  <Button variant="outline" disabled={copyJob.status !== "completed" || busy} onClick={() => void undoCopy()}>
                    {t("catalog.pictures.undo")}
                  </Button>
                </div>
              </>
            ) : (
              <p className="text-sm text-muted-foreground">{t("catalog.pictures.noCopyJob")}</p>
            )}
          </CardPanel>
        </Card>
      ) : null}
    </div>
  );
}

function PictureFacts({ item }: { item: PictureItem }) {
  const t = useT();
  const date = item.effectiveDate;
  const signals = (item.scores?.[0]?.signals ?? []).map((s) => s.label).filter(Boolean);
  const facts: [CatalogTextKey, string][] = [
    ["catalog.pictures.path", item.path],
    [
      "catalog.pictures.date",
      `${date?.iso || t("catalog.pictures.unknown")} (${date?.source || t("catalog.pictures.unknownLower")}, ${date?.confidence ?? t("catalog.pictures.unknownLower")})`,
    ],
    ["catalog.pictures.size", `${item.width ?? "?"}×${item.height ?? "?"} · ${item.ext ?? ""}`],
    ["catalog.pictures.why", signals.length > 0 ? signals.join("; ") : t("catalog.pictures.noSignals")],
  ];
  return (
    <div className="flex flex-col gap-3 ph-no-capture">
      <MediaPreview path={item.path} kind="image" compact ariaLabel={item.name} />
      <dl className="catalog-archive-values">
        {facts.map(([key, value]) => (
          <div key={key}>
            <dt>{t(key)}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
