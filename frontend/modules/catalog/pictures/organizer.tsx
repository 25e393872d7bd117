// The pictures organiser: analyse the pictures under the catalog's sources on this computer, browse and
// search the smart collections, teach a collection with yes/no labels, and copy pictures into a new
// folder tree by a plan that can be undone. Sources are only read; the copy is the only write. This
// file lays out the page; the state and the actions are in use-pictures-organizer.ts and its parts.
import { Button } from "../../../kit/button";
import { PageHeader } from "../../../kit/page-components";
import { PresetControls } from "../../../presets/preset-controls";
import { useT } from "../../../services/i18n-provider";
import type { CatalogTextKey } from "../catalog-messages";
import { AnalyzeStage } from "./analyze-stage";
import { PlanStage, ResultsStage } from "./copy-stages";
import { GalleryStage } from "./gallery-stage";
import "./organizer.css";
import type { Stage } from "./organizer-state";
import { usePicturesOrganizer } from "./use-pictures-organizer";

const STAGES: [Stage, CatalogTextKey][] = [
  ["analyze", "catalog.pictures.stage.analyze"],
  ["gallery", "catalog.pictures.stage.gallery"],
  ["plan", "catalog.pictures.stage.plan"],
  ["results", "catalog.pictures.stage.results"],
];

export function PicturesOrganizer() {
  const t = useT();
  const { dialog, stage, setStage, busy, error, setError, analysis, gallery, copy } = usePicturesOrganizer();
  const { layout, setLayout, copyJob } = copy;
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
      {stage === "analyze" ? <AnalyzeStage analysis={analysis} busy={busy} /> : null}
      {stage === "gallery" ? <GalleryStage gallery={gallery} collections={analysis.collections} busy={busy} onPlan={() => setStage("plan")} /> : null}
      {stage === "plan" ? <PlanStage copy={copy} busy={busy} /> : null}
      {stage === "results" ? <ResultsStage copy={copy} busy={busy} /> : null}
    </div>
  );
}
