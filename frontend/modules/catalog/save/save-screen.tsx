// The Save files screen: the step views of the review-first journey, the rescue panel of the one-press
// journey, and their dialogs (saved files, stop, attempts and recovery files, inventoried files,
// coverage details).
import { Button } from "../../../kit/button";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../../kit/dialog";
import { Progress } from "../../../kit/progress";
import { formatCount } from "../../../services/format";
import { useI18n } from "../../../services/i18n-provider";
import { openFolderInNative, revealPathInNative } from "../../../services/native";
import { useBlockingThrobberWhile } from "../../../wizard/throbber";
import { useFlowStore } from "../../../flows/flow-store";
import { Notice } from "../library";
import { catalogEngineApi } from "../engine";
import { NO_QUILLAN, useSaveController, type QuillanLink, type SaveController } from "./controller";
import { useQuillanLink } from "./quillan-link";
import { PAGE_SIZE, SAVE_CATEGORIES, coverageText, destinationLabel, formatSaveBytes, transferFigures, unreadableCodeText, walkRunning } from "./model";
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

function Pager({ page, hasNext, onPage, disabled, prev = "catalog.previous", next = "catalog.save.next" }: { page: number; hasNext: boolean; onPage: (p: number) => void; disabled?: boolean; prev?: "catalog.previous" | "catalog.save.artifacts.previous"; next?: "catalog.save.next" | "catalog.save.artifacts.next" }) {
  const { t } = useI18n();
  return (
    <div className="catalog-row">
      <Button variant="outline" size="sm" disabled={disabled || page === 0} onClick={() => onPage(page - 1)}>
        {t(prev)}
      </Button>
      {prev === "catalog.previous" ? <span className="catalog-path">{t("catalog.save.page", { n: String(page + 1) })}</span> : null}
      <Button variant="outline" size="sm" disabled={disabled || !hasNext} onClick={() => onPage(page + 1)}>
        {t(next)}
      </Button>
    </div>
  );
}

function SaveDialogs({ c }: { c: SaveController }) {
  // Stopping a save that is not copying ends it; a running one stops after its current file (a pause).
  const stopEnds = !!c.keys.job && c.keys.job.status !== "running";
  const { t, locale } = useI18n();
  const size = (b: number | null | undefined) => formatSaveBytes(b, t, locale);
  const inventory = c.keys.inventory;
  const coverage = inventory?.coverage;
  const { attempts, browse, details } = c;
  return (
    <>
      {browse ? (
        <Dialog open onOpenChange={(open) => !open && c.setBrowse(null)}>
          <DialogPopup className="save-dialog">
            <DialogHeader>
              <DialogTitle>{t("catalog.save.browse.title")}</DialogTitle>
              <DialogDescription className="ph-no-capture">{browse.folder}</DialogDescription>
            </DialogHeader>
            <DialogPanel>
              <label className="catalog-field">
                {t("catalog.save.browse.search")}
                <input
                  className="catalog-input"
                  placeholder={t("catalog.save.browse.placeholder")}
                  value={browse.search}
                  onChange={(e) => c.setBrowse({ ...browse, search: e.target.value, page: 0 })}
                />
              </label>
              <p className="save-hint">{t("catalog.save.browse.count", { n: formatCount(browse.count) })}</p>
              <ul className="catalog-root-list">
                {browse.files.map((f) => (
                  <li key={f.id} className="catalog-root ph-no-capture">
                    <span>
                      {f.name} <span className="catalog-path">{size(f.sizeBytes)}</span>
                    </span>
                    <Button variant="outline" size="sm" onClick={c.direct(() => revealPathInNative(f.path))}>
                      {t("catalog.save.browse.show")}
                    </Button>
                  </li>
                ))}
              </ul>
              <Pager page={browse.page} hasNext={(browse.page + 1) * PAGE_SIZE < browse.count} onPage={(page) => c.setBrowse({ ...browse, page })} />
            </DialogPanel>
          </DialogPopup>
        </Dialog>
      ) : null}
      {c.stopDialog ? (
        <Dialog open onOpenChange={(open) => !open && c.setStopDialog(false)}>
          <DialogPopup className="save-dialog">
            <DialogHeader>
              <DialogTitle>{t("catalog.save.stop.title")}</DialogTitle>
              <DialogDescription>{t(stopEnds ? "catalog.save.stop.pausedText" : "catalog.save.stop.text")}</DialogDescription>
            </DialogHeader>
            <DialogFooter>
              <Button variant="ghost" onClick={() => c.setStopDialog(false)}>
                {t("catalog.cancel")}
              </Button>
              <Button
                onClick={c.direct(async () => {
                  const id = c.keys.transferId;
                  c.setStopDialog(false);
                  // A running save stops after its current file (a pause); a paused one ends.
                  if (id) await (stopEnds ? c.stop(id) : c.pause(id));
                })}
              >
                {t(stopEnds ? "catalog.save.stop.end" : "catalog.save.stop.confirm")}
              </Button>
            </DialogFooter>
          </DialogPopup>
        </Dialog>
      ) : null}
      {attempts ? (
        <Dialog open onOpenChange={(open) => !open && c.closeAttempts()}>
          <DialogPopup className="save-dialog">
            <DialogHeader>
              <DialogTitle>{t("catalog.save.attempts.title")}</DialogTitle>
              <DialogDescription>{t("catalog.save.attempts.lead")}</DialogDescription>
            </DialogHeader>
            <DialogPanel>
              <div className="catalog-row">
                {attempts.job.plan.destinations
                  .filter((d) => d.kind !== "quillan")
                  .map((d) => (
                    <Button key={d.id} variant="outline" size="sm" className="ph-no-capture" onClick={c.direct(() => openFolderInNative(d.rootPath))}>
                      {t("catalog.save.attempts.open", { path: d.rootPath })}
                    </Button>
                  ))}
              </div>
              {c.screenError ? <Notice tone="error">{c.screenError}</Notice> : null}
              <Button variant="outline" size="sm" onClick={c.direct(() => c.loadArtifacts(0))}>
                {t("catalog.save.attempts.recovery")}
              </Button>
              {c.artifacts ? (
                <div className="save-section">
                  <h2 className="save-subtitle">{t("catalog.save.artifacts.title")}</h2>
                  <p className="save-hint">{t("catalog.save.artifacts.lead", { n: formatCount(c.artifacts.total) })}</p>
                  <ul className="catalog-list ph-no-capture">
                    {c.artifacts.paths.map((p) => (
                      <li key={p}>{p}</li>
                    ))}
                  </ul>
                  <Pager
                    page={c.artifacts.page}
                    hasNext={(c.artifacts.page + 1) * PAGE_SIZE < c.artifacts.total}
                    onPage={(p) => void c.loadArtifacts(p)}
                    prev="catalog.save.artifacts.previous"
                    next="catalog.save.artifacts.next"
                  />
                </div>
              ) : null}
              <ul className="catalog-root-list save-attempts">
                {attempts.rows.map((row) => {
                  const d = attempts.job.plan.destinations.find((x) => x.id === row.destinationId);
                  return (
                    <li key={`${row.fileId}:${row.destinationId}`} className="catalog-root ph-no-capture">
                      <span className="save-row__text">
                        <span>{row.relativePath}</span>
                        <span className="catalog-path">{d ? destinationLabel(d, t) : row.destinationId}</span>
                      </span>
                      <span className="catalog-pill">{row.status}</span>
                      {row.verifiedAt ? <span className="catalog-path">{t("catalog.save.attempts.checked", { when: new Date(row.verifiedAt).toLocaleString(locale) })}</span> : null}
                      {row.error ? <span className="catalog-path">{row.error}</span> : null}
                      {row.temporaryPath ? <span className="catalog-path">{t("catalog.save.attempts.recoveryFile", { path: row.temporaryPath })}</span> : null}
                    </li>
                  );
                })}
              </ul>
              <Pager page={attempts.page} hasNext={(attempts.page + 1) * PAGE_SIZE < attempts.job.totalCopies} onPage={(p) => void c.direct(() => c.openAttempts(attempts.job.id, p))()} />
            </DialogPanel>
            <DialogFooter>
              <Button onClick={c.direct(c.recheck)}>{t("catalog.save.attempts.recheck")}</Button>
            </DialogFooter>
          </DialogPopup>
        </Dialog>
      ) : null}
      {details.kind === "files" ? (
        <Dialog open onOpenChange={(open) => !open && c.closeDetails()}>
          <DialogPopup className="save-dialog">
            <DialogHeader>
              <DialogTitle>{t("catalog.save.files.title")}</DialogTitle>
              <DialogDescription>{t("catalog.save.files.lead")}</DialogDescription>
            </DialogHeader>
            <DialogPanel>
              {details.loading ? (
                <p className="save-hint">{t("catalog.save.files.loading")}</p>
              ) : (
                <ul className="catalog-list ph-no-capture">
                  {details.rows.map((f) => (
                    <li key={f.id}>
                      {f.relativePath} <span className="catalog-path">{size(f.sizeBytes)}</span>
                    </li>
                  ))}
                </ul>
              )}
              <Pager page={details.page} disabled={details.loading} hasNext={(details.page + 1) * PAGE_SIZE < (inventory?.filesSeen ?? 0)} onPage={c.setDetailsPage} />
            </DialogPanel>
          </DialogPopup>
        </Dialog>
      ) : null}
      {details.kind === "coverage" ? (
        <Dialog open onOpenChange={(open) => !open && c.closeDetails()}>
          <DialogPopup className="save-dialog">
            <DialogHeader>
              <DialogTitle>{t("catalog.save.coverage.title")}</DialogTitle>
              <DialogDescription>{coverageText(inventory, t)}</DialogDescription>
            </DialogHeader>
            <DialogPanel>
              <ul className="catalog-list ph-no-capture">
                {(coverage?.unreadableSamples ?? []).map((s) => (
                  <li key={s.path}>
                    {s.path}: {unreadableCodeText(s.code, t)}
                  </li>
                ))}
              </ul>
              <details className="save-fold">
                <summary>{t("catalog.save.coverage.excluded", { n: formatCount(coverage?.skippedDirectoryCount ?? 0) })}</summary>
                <p className="save-hint">{t("catalog.save.coverage.excludedText")}</p>
                <ul className="catalog-list ph-no-capture">
                  {(coverage?.skippedDirectorySamples ?? []).map((p) => (
                    <li key={p}>{t("catalog.save.coverage.skipped", { path: p })}</li>
                  ))}
                </ul>
              </details>
              {coverage?.samplesTruncated ? <p className="save-hint">{t("catalog.save.coverage.truncated")}</p> : null}
            </DialogPanel>
          </DialogPopup>
        </Dialog>
      ) : null}
    </>
  );
}
