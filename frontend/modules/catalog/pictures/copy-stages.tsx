// The organiser's copy stages: the plan (destination, layout, build and apply, and the table of what
// goes where) and the results of the copy with its undo.
import { Button } from "../../../kit/button";
import { Card, CardHeader, CardPanel, CardTitle } from "../../../kit/card";
import { formatCount } from "../../../services/format";
import { useT } from "../../../services/i18n-provider";
import type { PictureCopyLayout, PictureCopyPlanItem } from "./organizer-records";
import { canApply } from "./organizer-state";
import type { PictureCopy } from "./use-picture-copy";

export function PlanStage({ copy, busy }: { copy: PictureCopy; busy: boolean }) {
  const t = useT();
  const { destination, setDestination, layout, setLayout, copyJob, planItems } = copy;
  return (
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
          <Button variant="outline" disabled={busy} onClick={() => void copy.buildPlan()}>
            {t("catalog.pictures.buildPlan")}
          </Button>
          <Button disabled={busy || !canApply(copyJob)} onClick={() => void copy.applyPlan()}>
            {t("catalog.pictures.applyCopy")}
          </Button>
        </div>
        {copyJob?.message || typeof copyJob?.freeBytes === "number" ? (
          <p className="text-sm">
            {copyJob?.message ?? ""}
            {typeof copyJob?.freeBytes === "number" ? t("catalog.pictures.space", { free: formatCount(copyJob.freeBytes), need: formatCount(copyJob.requiredBytes ?? 0) }) : ""}
          </p>
        ) : null}
        {planItems.length > 0 ? <PlanTable items={planItems} /> : <p className="text-sm text-muted-foreground">{t("catalog.pictures.buildToPreview")}</p>}
      </CardPanel>
    </Card>
  );
}

function PlanTable({ items }: { items: PictureCopyPlanItem[] }) {
  const t = useT();
  return (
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
          {items.map((item) => (
            <tr key={item.id}>
              <td>{item.sourcePath}</td>
              <td>{item.destinationPath}</td>
              <td>{item.collision ?? ""}</td>
              <td>{item.reason ?? ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="text-sm text-muted-foreground">{t("catalog.pictures.showingAll", { n: formatCount(items.length) })}</p>
    </>
  );
}

export function ResultsStage({ copy, busy }: { copy: PictureCopy; busy: boolean }) {
  const t = useT();
  const { copyJob } = copy;
  return (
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
              <Button variant="outline" disabled={copyJob.status !== "completed" || busy} onClick={() => void copy.undoCopy()}>
                {t("catalog.pictures.undo")}
              </Button>
            </div>
          </>
        ) : (
          <p className="text-sm text-muted-foreground">{t("catalog.pictures.noCopyJob")}</p>
        )}
      </CardPanel>
    </Card>
  );
}
