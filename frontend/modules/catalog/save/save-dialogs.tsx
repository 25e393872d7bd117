// The Save files screen's dialogs: the saved files of a folder, stopping a save, a save's attempts with
// its recovery files, the inventoried files, and the coverage details of the scan.
import { Button } from "../../../kit/button";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../../kit/dialog";
import { formatCount } from "../../../services/format";
import { useI18n } from "../../../services/i18n-provider";
import { openFolderInNative, revealPathInNative } from "../../../services/native";
import { Notice } from "../library";
import type { SaveController } from "./controller";
import { PAGE_SIZE, coverageText, destinationLabel, formatSaveBytes, unreadableCodeText } from "./model";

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

/** A file size in the page's words and locale. */
function useSize() {
  const { t, locale } = useI18n();
  return (b: number | null | undefined) => formatSaveBytes(b, t, locale);
}

function BrowseDialog({ c, browse }: { c: SaveController; browse: NonNullable<SaveController["browse"]> }) {
  const { t } = useI18n();
  const size = useSize();
  return (
    <Dialog open onOpenChange={(open) => !open && c.setBrowse(null)}>
      <DialogPopup className="save-dialog">
        <DialogHeader>
          <DialogTitle>{t("catalog.save.browse.title")}</DialogTitle>
          <DialogDescription className="ph-no-capture">{browse.folder}</DialogDescription>
        </DialogHeader>
        <DialogPanel>
          <label className="catalog-field">
            {t("catalog.save.browse.search")}
            <input className="catalog-input" placeholder={t("catalog.save.browse.placeholder")} value={browse.search} onChange={(e) => c.setBrowse({ ...browse, search: e.target.value, page: 0 })} />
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
  );
}

function StopDialog({ c }: { c: SaveController }) {
  const { t } = useI18n();
  // Stopping a save that is not copying ends it; a running one stops after its current file (a pause).
  const stopEnds = !!c.keys.job && c.keys.job.status !== "running";
  return (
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
  );
}

/** The recovery files a save left behind, a page at a time. */
function ArtifactsSection({ c, artifacts }: { c: SaveController; artifacts: NonNullable<SaveController["artifacts"]> }) {
  const { t } = useI18n();
  return (
    <div className="save-section">
      <h2 className="save-subtitle">{t("catalog.save.artifacts.title")}</h2>
      <p className="save-hint">{t("catalog.save.artifacts.lead", { n: formatCount(artifacts.total) })}</p>
      <ul className="catalog-list ph-no-capture">
        {artifacts.paths.map((p) => (
          <li key={p}>{p}</li>
        ))}
      </ul>
      <Pager page={artifacts.page} hasNext={(artifacts.page + 1) * PAGE_SIZE < artifacts.total} onPage={(p) => void c.loadArtifacts(p)} prev="catalog.save.artifacts.previous" next="catalog.save.artifacts.next" />
    </div>
  );
}

function AttemptsDialog({ c, attempts }: { c: SaveController; attempts: NonNullable<SaveController["attempts"]> }) {
  const { t, locale } = useI18n();
  return (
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
          {c.artifacts ? <ArtifactsSection c={c} artifacts={c.artifacts} /> : null}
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
  );
}

function FilesDialog({ c, details }: { c: SaveController; details: SaveController["details"] }) {
  const { t } = useI18n();
  const size = useSize();
  return (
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
          <Pager page={details.page} disabled={details.loading} hasNext={(details.page + 1) * PAGE_SIZE < (c.keys.inventory?.filesSeen ?? 0)} onPage={c.setDetailsPage} />
        </DialogPanel>
      </DialogPopup>
    </Dialog>
  );
}

function CoverageDialog({ c }: { c: SaveController }) {
  const { t } = useI18n();
  const inventory = c.keys.inventory;
  const coverage = inventory?.coverage;
  return (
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
  );
}

export function SaveDialogs({ c }: { c: SaveController }) {
  const { attempts, browse, details } = c;
  return (
    <>
      {browse ? <BrowseDialog c={c} browse={browse} /> : null}
      {c.stopDialog ? <StopDialog c={c} /> : null}
      {attempts ? <AttemptsDialog c={c} attempts={attempts} /> : null}
      {details.kind === "files" ? <FilesDialog c={c} details={details} /> : null}
      {details.kind === "coverage" ? <CoverageDialog c={c} /> : null}
    </>
  );
}
