// The Save files screen: the step views of the review-first journey, the rescue panel of the one-press
// journey, and their dialogs (saved files, stop, attempts and recovery files, inventoried files,
// coverage details).
import { Button } from "../../../kit/button";
import { Progress } from "../../../kit/progress";
import { formatCount } from "../../../services/format";
import { useI18n } from "../../../services/i18n-provider";
import { useBlockingThrobberWhile } from "../../../wizard/throbber";
import { useFlowStore } from "../../../flows/flow-store";
import { Notice } from "../library";
import { catalogEngineApi } from "../catalog-engine";
import { NO_QUILLAN, useSaveController, type QuillanLink, type SaveController } from "./controller";
import { useQuillanLink } from "./quillan-link";
import { SAVE_CATEGORIES, destinationLabel, formatSaveBytes, transferFigures, walkRunning } from "./model";
import { SaveDialogs } from "./save-dialogs";
import type { SaveApi } from "./rescue";
import type { SaveInventory } from "./types";
import { ExactLeftOut, SaveFilesView } from "./view";
import "./save.css";

export interface SaveScreenProps {
  onClose: () => void;
  onBrowse?: (folder: string) => void;
  quillan?: QuillanLink;
  api?: SaveApi;
}

/** The screen as the module mounts it: a cloud archive album is offered while this computer is connected. */
export function CatalogSaveFilesScreen(props: Omit<SaveScreenProps, "quillan">) {
  const quillan = useQuillanLink();
  return <CatalogSaveInventoryScreen {...props} quillan={quillan} />;
}

export function CatalogSaveInventoryScreen({ onClose, onBrowse, quillan = NO_QUILLAN, api = catalogEngineApi }: SaveScreenProps) {
  const { t } = useI18n();
  const store = useFlowStore("cleanup");
  const c = useSaveController({ store, api, t, quillan });
  const { keys } = c;
  const scanning = keys.step === "inventory" && (c.starting || walkRunning(keys.inventory));
  useBlockingThrobberWhile(scanning && keys.journey !== "rescue", {
    message: c.cancelling ? t("catalog.save.stoppingScan") : t("catalog.save.finding"),
    detail: t("catalog.save.overlayDetail", { n: formatCount(keys.inventory?.filesSeen ?? 0) }),
    actionLabel: t("catalog.save.cancelScan"),
    actionDisabled: c.cancelling || !keys.inventoryId,
    onAction: () => void c.stopScan(),
  });
  const rescuePanel = keys.journey === "rescue" && keys.step !== "home";

  return (
    <div className="catalog-screen save-files" data-save-step={keys.step} data-save-journey={keys.journey}>
      {c.screenError ? (
        <Notice tone="error">
          {c.screenError}{" "}
          <Button variant="outline" size="sm" onClick={c.retry}>
            {t("catalog.save.retryConnection")}
          </Button>
        </Notice>
      ) : null}
      {rescuePanel ? <RescuePanel c={c} onBrowse={onBrowse} /> : <SaveFilesView view={{ ...c.view, screenError: null }} onAction={c.onAction} />}
      {keys.step === "home" ? (
        <div className="catalog-row">
          <Button variant="ghost" onClick={onClose}>
            {t("catalog.save.advanced")}
          </Button>
        </div>
      ) : null}
      <SaveDialogs c={c} />
    </div>
  );
}

function CategoryFigures({ inventory }: { inventory: SaveInventory | null }) {
  const { t, locale } = useI18n();
  return (
    <ul className="save-category-figures">
      {SAVE_CATEGORIES.map((cat) => {
        const f = inventory?.categories.find((x) => x.category === cat.kind);
        return (
          <li key={cat.id}>
            <strong>{t(cat.label)}</strong> <span className="catalog-path">{t("catalog.save.filesSize", { n: formatCount(f?.count ?? 0), size: formatSaveBytes(f?.bytes ?? 0, t, locale) })}</span>
          </li>
        );
      })}
    </ul>
  );
}

function RescuePanel({ c, onBrowse }: { c: SaveController; onBrowse?: (folder: string) => void }) {
  const { t } = useI18n();
  const { keys } = c;
  const job = keys.rescuePhase === "saving" ? keys.job : null;
  const inventory = keys.inventory;
  const phase = keys.rescuePhase;
  const title = job
    ? { completed: t("catalog.save.rescue.saved"), attention: t("catalog.save.rescue.attention"), paused: t("catalog.save.rescue.paused") }[job.status] ?? t("catalog.save.rescue.saving")
    : { attention: t("catalog.save.rescue.needs"), destination: t("catalog.save.rescue.where"), preparing: t("catalog.save.rescue.preparing") }[phase] ?? t("catalog.save.rescue.scanning");
  const saveTo = job
    ? job.plan.destinations.map((d) => destinationLabel(d, t)).join(" · ")
    : keys.rescueDestination || t("catalog.save.rescue.destinationLater");
  const unreadable = inventory?.coverage?.unreadableCount ?? 0;
  const folderDestination = job?.plan.destinations.find((d) => d.kind !== "quillan");
  return (
    <section className="save-rescue" aria-label={t("catalog.save.title")}>
      <Button variant="ghost" size="sm" className="save-view__back" onClick={() => keys.setStep("home")}>
        {t("catalog.backToSaveFiles")}
      </Button>
      <p className="save-eyebrow">{t("catalog.save.rescue.eyebrow")}</p>
      <h1 className="save-title">{title}</h1>
      <div className="save-row">
        <div className="save-row__text">
          <span className="save-row__label">{t("catalog.save.from")}</span>
          <span className="save-row__value ph-no-capture">{keys.source}</span>
        </div>
      </div>
      <div className="save-row">
        <div className="save-row__text">
          <span className="save-row__label">{t("catalog.save.saveTo")}</span>
          <span className="save-row__value ph-no-capture">{saveTo}</span>
        </div>
      </div>
      {job ? <RescueSaving c={c} onBrowse={onBrowse} folder={folderDestination?.rootPath} /> : null}
      {!job ? (
        <>
          {phase === "scanning" ? (
            <div className="save-section">
              <Progress value={null} aria-label={t("catalog.save.finding")} />
              <p className="save-figure" role="status">
                {t("catalog.save.rescue.found", { n: formatCount(inventory?.filesSeen ?? 0) })}
              </p>
              <div className="catalog-row">
                <Button variant="outline" disabled={c.cancelling} onClick={c.direct(c.stopScan)}>
                  {c.cancelling ? t("catalog.save.stoppingScan") : t("catalog.save.rescue.stopScan")}
                </Button>
              </div>
            </div>
          ) : null}
          <CategoryFigures inventory={inventory} />
          {phase === "destination" ? <p className="save-hint">{t("catalog.save.rescue.destinationHint")}</p> : null}
          {phase === "preparing" ? (
            <div className="save-section">
              <Progress value={null} aria-label={t("catalog.save.rescue.preparingBar")} />
              <p className="save-hint">{t("catalog.save.rescue.preparingText")}</p>
            </div>
          ) : null}
          {keys.rescueError ? <Notice tone="error">{keys.rescueError}</Notice> : null}
          {phase === "attention" || phase === "destination" ? (
            <div className="catalog-row">
              {unreadable > 0 ? (
                <Button variant="outline" onClick={c.direct(() => c.onAction({ type: "reviewCoverage" }))}>
                  {t("catalog.save.showUnreadable")}
                </Button>
              ) : null}
              {inventory?.status === "complete" && inventory.filesSeen > 0 ? (
                keys.rescueDestination ? (
                  <Button variant="proceed" onClick={c.direct(() => c.startRescue(true))}>
                    {t("catalog.save.rescue.saveAndCheck", { n: formatCount(inventory.filesSeen) })}
                  </Button>
                ) : (
                  <Button variant="proceed" onClick={c.direct(c.chooseRescueDestination)}>
                    {t("catalog.save.rescue.chooseFolder")}
                  </Button>
                )
              ) : null}
              {keys.rescueDestination ? (
                <Button variant="outline" onClick={c.direct(c.chooseRescueDestination)}>
                  {t("catalog.save.rescue.changeDestination")}
                </Button>
              ) : null}
              <Button variant="ghost" onClick={c.startOver}>
                {t("catalog.save.rescue.anotherSource")}
              </Button>
            </div>
          ) : null}
        </>
      ) : null}
    </section>
  );
}

function RescueSaving({ c, onBrowse, folder }: { c: SaveController; onBrowse?: (folder: string) => void; folder?: string }) {
  const { t, locale } = useI18n();
  const job = c.keys.job!;
  const f = transferFigures(job);
  const running = job.status === "running";
  const bytes = job.verifiedBytes ?? (job.status === "completed" ? job.plan.selectedBytes : 0);
  const needs = (job.plan.coverage.unreadableCount ?? 0) > 0 || f.failed > 0 || job.status === "attention";
  const summary = needs ? t("catalog.save.rescue.foldNeeds") : job.status === "completed" ? t("catalog.save.rescue.foldDone") : t("catalog.save.rescue.foldRunning");
  return (
    <div className="save-section">
      <div className="catalog-figures">
        <div>
          <strong>{formatCount(f.savedFiles)}</strong> <span className="catalog-path">{t("catalog.save.rescue.filesSaved")}</span>
        </div>
        <div>
          <strong>{formatSaveBytes(bytes, t, locale)}</strong> <span className="catalog-path">{t("catalog.save.rescue.bytesSaved")}</span>
        </div>
      </div>
      {running ? (
        <>
          <Progress value={f.percent} aria-label={t("catalog.save.rescue.bar")} />
          <p className="save-hint" role="status">
            {f.total > 0 && f.verified >= f.total ? t("catalog.save.rescue.indexing") : t("catalog.save.rescue.copying", { n: formatCount(f.files) })}
          </p>
          <div className="catalog-row">
            <Button variant="outline" disabled={c.pausing} onClick={c.direct(() => c.pause(job.id))}>
              {c.pausing ? t("catalog.save.rescue.finishingFile") : t("catalog.save.rescue.pause")}
            </Button>
          </div>
        </>
      ) : null}
      {job.status === "completed" ? <p className="save-hint" role="status">{t("catalog.save.rescue.verified")}</p> : null}
      <ExactLeftOut plan={job.plan} t={t} />
      {job.status === "attention" || job.status === "paused" ? (
        <>
          <p className="save-hint" role="status">
            {job.error || t("catalog.save.rescue.unfinished", { failed: String(f.failed), n: String(f.pending) })}
          </p>
          <div className="catalog-row">
            <Button variant="outline" onClick={c.direct(() => c.openAttempts(job.id))}>
              {t("catalog.save.rescue.reviewAttention")}
            </Button>
            <Button variant="proceed" onClick={c.direct(() => c.continueTransfer(job.id))}>
              {t("catalog.save.rescue.continue")}
            </Button>
          </div>
        </>
      ) : null}
      <details className="save-fold">
        <summary>{summary}</summary>
        <p className="save-hint">
          {t("catalog.save.rescue.foldText", {
            skipped: formatCount(job.plan.coverage.skippedDirectoryCount),
            filtered: formatCount(job.plan.coverage.filteredFileCount),
            unreadable: formatCount(job.plan.coverage.unreadableCount),
            failed: formatCount(f.failed),
          })}
        </p>
        {job.plan.coverage.unreadableCount > 0 ? (
          <Button variant="outline" size="sm" onClick={c.direct(() => c.onAction({ type: "reviewCoverage" }))}>
            {t("catalog.save.showUnreadable")}
          </Button>
        ) : null}
      </details>
      <div className="catalog-row">
        {job.status === "completed" && folder ? (
          <Button variant="proceed" onClick={() => (onBrowse ? onBrowse(folder) : c.openBrowse(folder))}>
            {t("catalog.save.rescue.browse")}
          </Button>
        ) : null}
        {!running ? (
          <Button variant="outline" onClick={c.startOver}>
            {t("catalog.save.rescue.another")}
          </Button>
        ) : null}
      </div>
    </div>
  );
}
