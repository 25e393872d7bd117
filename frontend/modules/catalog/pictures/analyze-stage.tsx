// The organiser's first stage: the roots to analyse with the start and cancel buttons, and the picture
// model with the latest analysis job's progress.
import { Button } from "../../../kit/button";
import { Card, CardHeader, CardPanel, CardTitle } from "../../../kit/card";
import { Progress } from "../../../kit/progress";
import { formatCount } from "../../../services/format";
import { useT } from "../../../services/i18n-provider";
import type { PictureAnalysisJob } from "./organizer-records";
import { analysisPercent } from "./organizer-state";
import type { PictureAnalysis } from "./use-picture-analysis";

export function AnalyzeStage({ analysis, busy }: { analysis: PictureAnalysis; busy: boolean }) {
  return (
    <div className="catalog-empty-cards">
      <RootsCard analysis={analysis} busy={busy} />
      <ModelCard analysis={analysis} busy={busy} />
    </div>
  );
}

function RootsCard({ analysis, busy }: { analysis: PictureAnalysis; busy: boolean }) {
  const t = useT();
  const { roots, chosenRoots, toggleRoot, running } = analysis;
  return (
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
                  <input type="checkbox" checked={chosenRoots.has(root.rootPath)} onChange={() => toggleRoot(root.rootPath)} />
                  <span className="catalog-root__main">
                    <span>{root.label}</span>
                    <span className="catalog-path">{root.rootPath}</span>
                  </span>
                </label>
                {root.backup === true ? <span className="catalog-pill">{t("catalog.pictures.backup")}</span> : null}
                {root.online === false ? <span className="catalog-pill">{t("catalog.pictures.offline")}</span> : null}
              </li>
            ))}
          </ul>
        )}
        <div className="catalog-row">
          <Button disabled={busy || chosenRoots.size === 0 || running} onClick={() => void analysis.startAnalysis()}>
            {t("catalog.pictures.startAnalysis")}
          </Button>
          {running ? (
            <Button variant="outline" onClick={() => void analysis.cancelAnalysis()}>
              {t("catalog.cancel")}
            </Button>
          ) : null}
        </div>
      </CardPanel>
    </Card>
  );
}

function ModelCard({ analysis, busy }: { analysis: PictureAnalysis; busy: boolean }) {
  const t = useT();
  const { model, modelFolder, setModelFolder, job } = analysis;
  return (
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
          <Button variant="outline" disabled={busy} onClick={() => void analysis.installModel()}>
            {t("catalog.pictures.installModel")}
          </Button>
        </div>
        {job ? <AnalysisProgress job={job} /> : <p className="text-sm text-muted-foreground">{t("catalog.pictures.noJob")}</p>}
      </CardPanel>
    </Card>
  );
}

function AnalysisProgress({ job }: { job: PictureAnalysisJob }) {
  const t = useT();
  return (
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
  );
}
