// SaveFilesView: one step of Save files drawn from a view record (home, source, scan, review,
// destination, progress, result). The view reports presses as actions; the controller carries them
// out. Actions that start or stop work run one at a time, and a failure is shown as the view's notice.
import { useState } from "react";
import { Button } from "../../../kit/button";
import { Progress } from "../../../kit/progress";
import { formatCount } from "../../../services/format";
import { useI18n } from "../../../services/i18n-provider";
import type { Translator } from "../../../services/i18n";
import { WizardNavBar } from "../../../wizard/frame";
import { Notice } from "../library";
import {
  SAVE_CATEGORIES,
  cameraText,
  checkFigures,
  coverageText,
  destinationBlocker,
  destinationLabel,
  errorText,
  formatSaveBytes,
  hasCoverageGaps,
  reviewBlocker,
  reviewPiles,
  selectionTotals,
  sourceLabel,
  transferFigures,
  walkRunning,
} from "./model";
import type { DraftTarget, SaveDuplicateSummary, SaveInventory, SaveLayout, SaveTransferJob, SaveTransferPlan } from "./types";

export type SaveAction =
  | { type: "selectRescueSource" | "rescueDestination" | "home" | "back" | "chooseDestinations" | "chooseLocalDestination" | "chooseSynologyDestination" }
  | { type: "chooseFolder" | "chooseSynology" | "scan" | "cancelScan" | "checkFiles" | "reviewFolders" | "reviewCoverage" }
  | { type: "rescue"; reviewFirst: boolean }
  | { type: "selectDestination"; destinationId: string; selected: boolean }
  | { type: "start"; planId: string }
  | { type: "pause" | "reviewCancellation" | "resume"; jobId: string }
  | { type: "openCollection" | "retryFailed" | "addCopy"; collectionId: string }
  | { type: "selectCategory"; category: string; selected: boolean }
  | { type: "acknowledgeCoverage"; acknowledged: boolean }
  | { type: "setSourceName"; name: string }
  | { type: "selectLayout"; layout: SaveLayout }
  | { type: "includeReviewPile"; reason: string; included: boolean }
  | { type: "selectQuillanAlbum"; albumId: string | null }
  | { type: "skipExactCopies"; skip: boolean }
  | { type: "compareSource"; inventoryId: string; selected: boolean };

/** Actions that start or stop work: one at a time. */
const EXCLUSIVE = new Set([
  "rescue", "selectRescueSource", "rescueDestination", "start", "scan", "pause", "resume", "cancelScan", "reviewCancellation",
  "chooseLocalDestination", "chooseSynologyDestination", "selectDestination", "selectQuillanAlbum",
]);

export interface ContinueRow {
  id: string;
  label: string;
  detail: string;
  button: string;
}

export interface ExactCopies {
  state: "waiting" | "loading" | "ready" | "error";
  summary: SaveDuplicateSummary | null;
}

export interface SaveViewRecord {
  screen: "home" | "source" | "inventory" | "review" | "destination" | "progress" | "result";
  source: string;
  rescueDestination: string;
  inventory: SaveInventory | null;
  /** An inventory id is set whose record is not known yet. */
  inventoryLoading: boolean;
  screenError: string | null;
  starting: boolean;
  cancelling: boolean;
  pausing: boolean;
  continueRows: ContinueRow[];
  selected: string[];
  excluded: string[];
  acknowledged: boolean;
  layout: SaveLayout;
  skipExactCopies: boolean;
  exact: ExactCopies;
  candidates: SaveInventory[];
  compare: string[];
  plan: SaveTransferPlan | null;
  targets: DraftTarget[];
  quillan: { connected: boolean; albums: { id: string; title: string }[] };
  album: { id: string; title: string } | null;
  job: SaveTransferJob | null;
}

const STEP_OF: Partial<Record<SaveViewRecord["screen"], number>> = { source: 1, inventory: 1, review: 2, destination: 3, progress: 4 };
const STEPS = ["catalog.save.step.device", "catalog.save.step.review", "catalog.save.step.saveTo", "catalog.save.step.check"] as const;

export function SaveFilesView({ view, onAction }: { view: SaveViewRecord; onAction: (action: SaveAction) => Promise<void> | void }) {
  const { t, locale } = useI18n();
  const [notice, setNotice] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const [reviewFirst, setReviewFirst] = useState(false);

  const act = (action: SaveAction) => {
    const exclusive = EXCLUSIVE.has(action.type);
    if (exclusive && pending) return;
    setNotice(null);
    if (exclusive) setPending(true);
    void (async () => {
      try {
        await onAction(action);
      } catch (error) {
        setNotice(errorText(error) ?? t("catalog.save.err.actionRetry"));
      } finally {
        if (exclusive) setPending(false);
      }
    })();
  };
  const size = (bytes: number | null | undefined) => formatSaveBytes(bytes, t, locale);
  const busy = pending;
  const step = STEP_OF[view.screen];
  const props: ScreenProps = { view, act, busy, t, size, reviewFirst, setReviewFirst };

  return (
    <section className="save-view" aria-label={t("catalog.save.frame")}>
      {view.screen !== "home" ? (
        <Button variant="ghost" size="sm" className="save-view__back" onClick={() => act({ type: "home" })}>
          {t("catalog.save.backToFiles")}
        </Button>
      ) : null}
      {step ? (
        <ol className="save-steps" aria-label={t("catalog.save.steps")}>
          {STEPS.map((key, i) => (
            <li key={key} className="save-steps__item" aria-current={step === i + 1 ? "step" : undefined}>
              <span className="save-steps__n">{i + 1}</span> {t(key)}
            </li>
          ))}
        </ol>
      ) : null}
      {notice ? <Notice tone="error">{notice}</Notice> : null}
      {view.screen === "home" ? <HomeScreen {...props} /> : null}
      {view.screen === "source" ? <SourceScreen {...props} /> : null}
      {view.screen === "inventory" ? <InventoryScreen {...props} /> : null}
      {view.screen === "review" ? <ReviewScreen {...props} /> : null}
      {view.screen === "destination" ? <DestinationScreen {...props} /> : null}
      {view.screen === "progress" ? <ProgressScreen {...props} /> : null}
      {view.screen === "result" ? <ResultScreen {...props} /> : null}
    </section>
  );
}

interface ScreenProps {
  view: SaveViewRecord;
  act: (action: SaveAction) => void;
  busy: boolean;
  t: Translator;
  size: (bytes: number | null | undefined) => string;
  reviewFirst: boolean;
  setReviewFirst: (v: boolean) => void;
}

function Row({ label, value, children }: { label: string; value: string; children?: React.ReactNode }) {
  return (
    <div className="save-row">
      <div className="save-row__text">
        <span className="save-row__label">{label}</span>
        <span className="save-row__value ph-no-capture">{value}</span>
      </div>
      {children}
    </div>
  );
}

/** What a save leaves out as identical copies, said while it runs and on its result. */
export function ExactLeftOut({ plan, t }: { plan: SaveTransferPlan; t: Translator }) {
  const left = plan.skippedExactCopies?.count ?? 0;
  return left > 0 ? <p className="save-hint">{t("catalog.save.exactLeftOut", { n: formatCount(left), count: left })}</p> : null;
}

function HomeScreen({ view, act, busy, t, reviewFirst, setReviewFirst }: ScreenProps) {
  return (
    <div className="save-screen">
      <h1 className="save-title">{t("catalog.save.home.title")}</h1>
      <p className="save-lead">{t("catalog.save.home.lead")}</p>
      <Row label={t("catalog.save.from")} value={view.source || t("catalog.save.home.noSource")}>
        <Button variant="outline" disabled={busy || view.inventoryLoading} onClick={() => act({ type: "selectRescueSource" })}>
          {view.source ? t("catalog.save.home.changeSource") : t("catalog.save.home.chooseSource")}
        </Button>
      </Row>
      <Row label={t("catalog.save.saveTo")} value={view.rescueDestination || t("catalog.save.home.noDestination")}>
        <Button variant="outline" disabled={busy} onClick={() => act({ type: "rescueDestination" })}>
          {view.rescueDestination ? t("catalog.save.change") : t("catalog.save.home.chooseDestination")}
        </Button>
      </Row>
      <label className="catalog-check">
        <input type="checkbox" checked={reviewFirst} onChange={(e) => setReviewFirst(e.target.checked)} /> {t("catalog.save.home.reviewBox")}
      </label>
      <p className="save-hint">
        {reviewFirst ? t("catalog.save.home.reviewOn") : t("catalog.save.home.reviewOff")} {t("catalog.save.originalsUntouched")}
      </p>
      {!reviewFirst && view.skipExactCopies ? <p className="save-hint">{t("catalog.save.home.exactOnce")}</p> : null}
      {view.inventoryLoading ? <p className="save-hint">{t("catalog.save.home.checkingPrevious")}</p> : null}
      {view.screenError ? <Notice tone="error">{view.screenError}</Notice> : null}
      <div className="catalog-row">
        <Button variant="proceed" disabled={!view.source || busy || view.inventoryLoading} onClick={() => act({ type: "rescue", reviewFirst })}>
          {busy ? t("catalog.save.starting") : reviewFirst ? t("catalog.save.home.findReview") : t("catalog.save.home.findSave")}
        </Button>
      </div>
      {view.continueRows.length > 0 ? (
        <div className="save-continue">
          <h2 className="save-subtitle">{t("catalog.save.home.continue")}</h2>
          <ul className="catalog-root-list">
            {view.continueRows.slice(0, 8).map((row) => (
              <li key={row.id} className="catalog-root ph-no-capture">
                <div className="save-row__text">
                  <span className="save-row__label">{row.label}</span>
                  <span className="catalog-path">{row.detail}</span>
                </div>
                <Button variant="outline" size="sm" disabled={busy} onClick={() => act({ type: "resume", jobId: row.id })}>
                  {row.button}
                </Button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}

function SourceScreen({ view, act, busy, t }: ScreenProps) {
  const blocker = view.inventoryLoading ? t("catalog.save.source.blockPrevious") : walkRunning(view.inventory) ? t("catalog.save.source.blockRunning") : null;
  const hint = blocker ?? (view.source ? t("catalog.save.source.hintReady") : t("catalog.save.source.hintNoSource"));
  return (
    <div className="save-screen">
      <h1 className="save-title">{t("catalog.save.source.title")}</h1>
      <p className="save-lead">{t("catalog.save.source.lead")}</p>
      {view.starting ? <p className="save-hint">{t("catalog.save.source.looking")}</p> : null}
      {view.screenError ? <Notice tone="error">{view.screenError}</Notice> : null}
      {view.source ? (
        <Row label={t("catalog.save.source.selected")} value={view.source}>
          <Button variant="outline" aria-pressed disabled title={t("catalog.save.source.selectedHint")}>
            {t("catalog.save.source.selectedButton")}
          </Button>
        </Row>
      ) : null}
      <div className="catalog-row">
        <Button variant="outline" disabled={busy} onClick={() => act({ type: "chooseFolder" })}>
          {t("catalog.save.source.chooseFolder")}
        </Button>
        <Button variant="outline" disabled={busy} onClick={() => act({ type: "chooseSynology" })}>
          {t("catalog.save.chooseNas")}
        </Button>
      </div>
      <p className="save-hint">{t("catalog.save.source.nasHint")}</p>
      <WizardNavBar next={{ label: t("catalog.save.source.next"), onClick: () => act({ type: "scan" }), disabled: busy || view.starting || !!blocker || !view.source }} hint={hint} />
    </div>
  );
}

function InventoryScreen({ view, act, busy, t }: ScreenProps) {
  return (
    <div className="save-screen">
      <h1 className="save-title">{t("catalog.save.inventory.title")}</h1>
      <p className="catalog-path ph-no-capture">{view.source}</p>
      <p className="save-figure">{t("catalog.save.inventory.found", { n: formatCount(view.inventory?.filesSeen ?? 0) })}</p>
      <p className="save-hint">{t("catalog.save.inventory.lead")}</p>
      <p className="save-hint">{t("catalog.save.inventory.provisional")}</p>
      <div className="catalog-row">
        <Button variant="outline" disabled={view.cancelling || busy} onClick={() => act({ type: "cancelScan" })}>
          {view.cancelling ? t("catalog.save.stoppingScan") : t("catalog.save.cancelScan")}
        </Button>
      </div>
    </div>
  );
}

function CategoryBoxes({ view, act, busy, t, size }: ScreenProps) {
  return (
    <div className="save-categories">
      {SAVE_CATEGORIES.map((c) => {
        const figures = view.inventory?.categories.find((x) => x.category === c.kind);
        return (
          <label key={c.id} className="catalog-check save-category">
            <input type="checkbox" disabled={busy} checked={view.selected.includes(c.id)} onChange={(e) => act({ type: "selectCategory", category: c.id, selected: e.target.checked })} />
            <span>
              {t(c.label)} <span className="catalog-path">{t("catalog.save.filesSize", { n: formatCount(figures?.count ?? 0), size: size(figures?.bytes ?? 0) })}</span>
            </span>
          </label>
        );
      })}
    </div>
  );
}

function SourceName({ inventory, act, t }: { inventory: SaveInventory; act: ScreenProps["act"]; t: Translator }) {
  const [name, setName] = useState(inventory.label ?? "");
  const commit = () => {
    if (name.trim() !== (inventory.label ?? "").trim()) act({ type: "setSourceName", name });
  };
  const camera = cameraText(inventory.cameraHints?.[0]);
  return (
    <div className="catalog-field">
      <label htmlFor="save-source-name">{t("catalog.save.review.nameLabel")}</label>
      <input
        id="save-source-name"
        className="catalog-input save-input ph-no-capture"
        maxLength={80}
        placeholder={t("catalog.save.review.namePlaceholder")}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit();
        }}
      />
      {camera ? <span className="save-hint">{t("catalog.save.review.camera", { camera })}</span> : null}
    </div>
  );
}

function CheckNotice({ view, act, busy, t }: ScreenProps) {
  const figures = checkFigures(view.inventory);
  const status = view.inventory?.enrichment?.status;
  if (!figures) return null;
  const c = t("catalog.save.check.figures", { checked: formatCount(figures.checked), total: formatCount(figures.total) });
  if (status === "running")
    return (
      <Notice tone="info">
        {t("catalog.save.check.running", { c })}{" "}
        <Button variant="outline" size="sm" disabled={busy} onClick={() => act({ type: "cancelScan" })}>
          {t("catalog.save.check.stop")}
        </Button>
      </Notice>
    );
  if (status === "pending")
    return (
      <Notice tone="warning">
        {t("catalog.save.check.pending", { c })}{" "}
        <Button variant="outline" size="sm" onClick={() => act({ type: "checkFiles" })}>
          {t("catalog.save.check.continue")}
        </Button>
      </Notice>
    );
  if (status === "complete") return <Notice tone="success">{t("catalog.save.check.complete", { total: formatCount(figures.total) })}</Notice>;
  if (status === "attention") return <Notice tone="warning">{t("catalog.save.check.attention", { n: formatCount(figures.attention) })}</Notice>;
  return null;
}

const PILE_TEXTS = {
  screenshot: ["catalog.save.pile.screenshot", "catalog.save.pile.screenshotText"],
  whatsapp: ["catalog.save.pile.whatsapp", "catalog.save.pile.whatsappText"],
  "tiny-image": ["catalog.save.pile.tinyImage", "catalog.save.pile.tinyImageText"],
} as const;

function ExactCopiesSection({ view, act, t, size }: ScreenProps) {
  const { state, summary } = view.exact;
  let body: React.ReactNode;
  if (state === "waiting") body = t("catalog.save.exact.waiting");
  else if (state === "loading") body = t("catalog.save.exact.loading");
  else if (state === "error") body = t("catalog.save.exact.error");
  else if (!summary || summary.duplicateCount === 0) body = t("catalog.save.exact.none");
  else
    body = (
      <>
        {t("catalog.save.exact.some", { n: formatCount(summary.duplicateCount), size: size(summary.duplicateBytes) })}
        {view.skipExactCopies ? t("catalog.save.exact.leftOut") : t("catalog.save.exact.allSelected")}
        {t("catalog.save.exact.nothingDeleted")}
        <ul className="catalog-list ph-no-capture">
          {summary.bySource
            .filter((s) => s.duplicateCount > 0)
            .map((s) => (
              <li key={s.sourceLabel}>{t("catalog.save.exact.bySource", { n: formatCount(s.duplicateCount), source: s.sourceLabel, size: size(s.duplicateBytes) })}</li>
            ))}
          {summary.samples.slice(0, 3).flatMap((sample, i) =>
            sample.copies.slice(0, 1).map((copy) => (
              <li key={`sample-${i}`}>
                {t("catalog.save.exact.sample", { copy: copy.relativePath, copySource: copy.sourceLabel, keeper: sample.keeper.relativePath, keeperSource: sample.keeper.sourceLabel })}
                {sample.reason ? ` ${sample.reason}` : ""}
              </li>
            )),
          )}
        </ul>
      </>
    );
  return (
    <div className="save-section">
      <h2 className="save-subtitle">{t("catalog.save.exact.title")}</h2>
      <label className="catalog-check">
        <input type="checkbox" checked={view.skipExactCopies} onChange={(e) => act({ type: "skipExactCopies", skip: e.target.checked })} /> {t("catalog.save.exact.box")}
      </label>
      <p className="save-hint">{t("catalog.save.exact.explain")}</p>
      <div className="save-hint">{body}</div>
      {view.candidates.length > 0 ? (
        <div className="save-section">
          <span className="save-hint">{t("catalog.save.exact.compare")}</span>
          {view.candidates.map((c) => (
            <label key={c.id} className="catalog-check ph-no-capture">
              <input type="checkbox" checked={view.compare.includes(c.id)} onChange={(e) => act({ type: "compareSource", inventoryId: c.id, selected: e.target.checked })} /> {sourceLabel(c)}
            </label>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function ReviewScreen(props: ScreenProps) {
  const { view, act, busy, t, size } = props;
  const inventory = view.inventory!;
  const totals = selectionTotals(inventory, view.selected, view.excluded);
  const blocker = reviewBlocker(inventory, { selected: view.selected, excluded: view.excluded, acknowledged: view.acknowledged, layout: view.layout }, t);
  const piles = reviewPiles(inventory, view.selected);
  const gaps = (inventory.coverage?.unreadableCount ?? 0) > 0 || hasCoverageGaps(inventory);
  return (
    <div className="save-screen">
      <h1 className="save-title">{t("catalog.save.review.title")}</h1>
      <p className="catalog-path ph-no-capture">{view.source}</p>
      <SourceName key={inventory.id} inventory={inventory} act={act} t={t} />
      <CategoryBoxes {...props} />
      <CheckNotice {...props} />
      {piles.length > 0 ? (
        <div className="save-section">
          <h2 className="save-subtitle">{t("catalog.save.pile.title")}</h2>
          <p className="save-hint">{t("catalog.save.pile.lead")}</p>
          {piles.map((pile) => {
            const [label, text] = PILE_TEXTS[pile.reason];
            return (
              <label key={pile.reason} className="catalog-check">
                <input type="checkbox" checked={!view.excluded.includes(pile.reason)} onChange={(e) => act({ type: "includeReviewPile", reason: pile.reason, included: e.target.checked })} />
                <span>
                  {t("catalog.save.pile.save", { label: t(label).toLocaleLowerCase() })} <span className="catalog-path">{t(text)}</span>{" "}
                  <span className="catalog-path">{t("catalog.save.filesSize", { n: formatCount(pile.count), size: size(pile.bytes) })}</span>
                </span>
              </label>
            );
          })}
        </div>
      ) : null}
      <ExactCopiesSection {...props} />
      <fieldset className="catalog-field save-section">
        <legend className="save-subtitle">{t("catalog.save.layout.title")}</legend>
        {(["mirror", "year-month"] as const).map((layout) => (
          <label key={layout} className="catalog-check">
            <input type="radio" name="save-layout" value={layout} checked={view.layout === layout} onChange={() => act({ type: "selectLayout", layout })} />
            <span>
              {t(layout === "mirror" ? "catalog.save.layout.mirror" : "catalog.save.layout.yearMonth")}{" "}
              <span className="catalog-path">{t(layout === "mirror" ? "catalog.save.layout.mirrorText" : "catalog.save.layout.yearMonthText")}</span>
            </span>
          </label>
        ))}
      </fieldset>
      <div className="catalog-row">
        <Button variant="outline" onClick={() => act({ type: "reviewFolders" })}>
          {t("catalog.save.review.folders")}
        </Button>
      </div>
      <Notice tone={gaps ? "warning" : "default"}>
        {coverageText(inventory, t)}
        {gaps ? (
          <span className="catalog-row">
            <Button variant="outline" size="sm" onClick={() => act({ type: "reviewCoverage" })}>
              {t("catalog.save.reviewGaps")}
            </Button>
            <label className="catalog-check">
              <input type="checkbox" checked={view.acknowledged} onChange={(e) => act({ type: "acknowledgeCoverage", acknowledged: e.target.checked })} /> {t("catalog.save.review.acknowledge")}
            </label>
          </span>
        ) : null}
      </Notice>
      <p className="save-figure">{t("catalog.save.review.selected", { n: formatCount(totals.count), size: size(totals.bytes) })}</p>
      <WizardNavBar
        back={{ onClick: () => act({ type: "back" }) }}
        next={{ label: t("catalog.save.review.next"), onClick: () => act({ type: "chooseDestinations" }), disabled: busy || !!blocker }}
        hint={blocker}
      />
    </div>
  );
}

function DestinationScreen({ view, act, busy, t, size }: ScreenProps) {
  const plan = view.plan;
  const totals = plan ? { count: plan.selectedCount, bytes: plan.selectedBytes } : selectionTotals(view.inventory, view.selected, view.excluded);
  const blocker = destinationBlocker(plan, view.targets, !!view.album, view.quillan.connected, t);
  const locked = busy || view.starting;
  const coverageLine = plan
    ? plan.coverage.unreadableCount > 0
      ? t("catalog.save.planCoverage", {
          unreadable: formatCount(plan.coverage.unreadableCount),
          skipped: formatCount(plan.coverage.skippedDirectoryCount),
          filtered: formatCount(plan.coverage.filteredFileCount),
        })
      : null
    : !view.inventory?.coverage || view.inventory.coverage.unreadableCount > 0
      ? coverageText(view.inventory, t)
      : null;
  return (
    <div className="save-screen">
      <h1 className="save-title">{t("catalog.save.dest.title")}</h1>
      <p className="save-lead ph-no-capture">{t("catalog.save.dest.lead", { n: formatCount(totals.count), size: size(totals.bytes), source: plan?.sourceRoot ?? view.source })}</p>
      {plan?.skippedExactCopies && plan.skippedExactCopies.count > 0 ? (
        <p className="save-hint">{t("catalog.save.dest.exactLeftOut", { n: formatCount(plan.skippedExactCopies.count), count: plan.skippedExactCopies.count, size: size(plan.skippedExactCopies.bytes) })}</p>
      ) : null}
      {plan?.skippedExactCopies?.files?.length ? (
        <ul className="catalog-list save-left-out ph-no-capture" aria-label={t("catalog.save.dest.leftOutTitle")}>
          {plan.skippedExactCopies.files.map((f) => (
            <li key={f.relativePath}>{t("catalog.save.dest.leftOut", { copy: f.relativePath, keeper: f.keeperPath, reason: f.reason })}</li>
          ))}
        </ul>
      ) : null}
      {view.targets.length > 0 ? (
        <ul className="catalog-root-list">
          {view.targets.slice(0, 8).map((d) => (
            <li key={d.directoryIdentity ?? d.path} className="catalog-root ph-no-capture">
              <label className="catalog-check">
                <input
                  type="checkbox"
                  checked={d.selected}
                  disabled={locked}
                  onChange={(e) => act({ type: "selectDestination", destinationId: d.directoryIdentity ?? "", selected: e.target.checked })}
                />
                <span className="save-row__text">
                  <span className="save-row__label">{t("catalog.save.dest.folder")}</span>
                  <span className="catalog-path">{d.resolvedPath || d.path}</span>
                  <span className="catalog-path">{t("catalog.save.dest.connected", { size: size(d.availableBytes) })}</span>
                  <span className="catalog-path">{t("catalog.save.dest.writeCheck")}</span>
                </span>
              </label>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="catalog-row">
        <Button variant="outline" disabled={locked} onClick={() => act({ type: "chooseLocalDestination" })}>
          {t("catalog.save.dest.chooseLocal")}
        </Button>
        <Button variant="outline" disabled={locked} onClick={() => act({ type: "chooseSynologyDestination" })}>
          {t("catalog.save.chooseNas")}
        </Button>
      </div>
      <div className="save-section">
        <h2 className="save-subtitle">{t("catalog.save.dest.quillanTitle")}</h2>
        {view.quillan.connected ? (
          <label className="catalog-field">
            {t("catalog.save.dest.quillanAlbum")}
            <select
              className="catalog-input"
              disabled={locked}
              value={view.album?.id ?? ""}
              onChange={(e) => act({ type: "selectQuillanAlbum", albumId: e.target.value || null })}
            >
              <option value="">{t("catalog.save.dest.noUpload")}</option>
              {view.quillan.albums.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.title}
                </option>
              ))}
            </select>
            <span className="save-hint">{t("catalog.save.dest.quillanText")}</span>
          </label>
        ) : (
          <p className="save-hint">{t("catalog.save.dest.quillanOff")}</p>
        )}
      </div>
      <Notice tone="info">
        {t("catalog.save.dest.untouched")}
        {plan ? t("catalog.save.dest.checkFile") : ""}
        {coverageLine ? <span className="save-block">{coverageLine}</span> : null}
      </Notice>
      <WizardNavBar
        back={{ onClick: () => act({ type: "back" }), disabled: locked }}
        next={{
          label: view.starting ? t("catalog.save.dest.startingSave") : t("catalog.save.dest.start", { n: formatCount(totals.count) }),
          onClick: () => plan && act({ type: "start", planId: plan.id }),
          disabled: locked || !!blocker,
        }}
        hint={blocker}
      />
    </div>
  );
}

function DestinationList({ job, t }: { job: SaveTransferJob; t: Translator }) {
  return (
    <ul className="catalog-list ph-no-capture">
      {job.plan.destinations.slice(0, 8).map((d) => (
        <li key={d.id}>
          {destinationLabel(d, t)} <span className="catalog-path">{d.kind === "quillan" ? t("catalog.save.progress.quillanCheck") : t("catalog.save.progress.folderCheck")}</span>
        </li>
      ))}
    </ul>
  );
}

function ProgressScreen({ view, act, busy, t }: ScreenProps) {
  const job = view.job!;
  const f = transferFigures(job);
  const running = job.status === "running";
  const title = view.pausing ? t("catalog.save.progress.pausing") : running ? t("catalog.save.progress.saving") : t("catalog.save.progress.paused");
  const status = view.pausing
    ? t("catalog.save.progress.pausingText")
    : job.error || t("catalog.save.progress.copies", { verified: String(f.verified), total: String(f.total) });
  return (
    <div className="save-screen">
      <h1 className="save-title">{title}</h1>
      <p className="catalog-path ph-no-capture">{job.plan.sourceRoot}</p>
      <p className="save-status" role="status">
        {status}
      </p>
      <p className="save-hint">{t("catalog.save.progress.readBack")}</p>
      <Progress value={f.percent} aria-label={t("catalog.save.progress.bar")} />
      <p className="save-figure">{t("catalog.save.progress.percent", { p: String(f.percent) })}</p>
      <div className="catalog-figures">
        <div>
          <strong>{`${formatCount(f.verified)} / ${formatCount(f.total)}`}</strong> <span className="catalog-path">{t("catalog.save.progress.copiesChecked")}</span>
        </div>
        <div>
          <strong>{`${formatCount(f.savedFiles)} / ${formatCount(f.files)}`}</strong> <span className="catalog-path">{t("catalog.save.progress.filesEverywhere")}</span>
        </div>
      </div>
      <DestinationList job={job} t={t} />
      {!running
        ? (job.changedDestinations ?? []).map((path) => (
            <Notice key={path} tone="warning">
              {t("catalog.save.progress.otherDisk", { path })}
            </Notice>
          ))
        : null}
      <ExactLeftOut plan={job.plan} t={t} />
      <p className="save-hint">{t("catalog.save.progress.leave")}</p>
      <div className="catalog-row">
        {running ? (
          <Button variant="outline" disabled={busy || view.pausing} onClick={() => act({ type: "pause", jobId: job.id })}>
            {t("catalog.save.progress.pause")}
          </Button>
        ) : (
          <Button variant="proceed" disabled={busy} onClick={() => act({ type: "resume", jobId: job.id })}>
            {t("catalog.save.progress.resume")}
          </Button>
        )}
        {/* A paused save can be stopped too: a save whose disk is gone for good has to end somehow. */}
        <Button variant="outline" disabled={busy || view.pausing} onClick={() => act({ type: "reviewCancellation", jobId: job.id })}>
          {t("catalog.save.progress.stop")}
        </Button>
      </div>
    </div>
  );
}

function ResultScreen({ view, act, busy, t }: ScreenProps) {
  const job = view.job!;
  const f = transferFigures(job);
  const plan = job.plan;
  return (
    <div className="save-screen">
      <h1 className="save-title">{job.status === "stopped" ? t("catalog.save.result.stopped") : f.allSaved ? t("catalog.save.result.saved") : t("catalog.save.result.attention")}</h1>
      <p className="save-figure">{t("catalog.save.result.files", { verified: formatCount(f.savedFiles), n: formatCount(f.files) })}</p>
      <p className="catalog-path ph-no-capture">{job.error || plan.destinations.map((d) => destinationLabel(d, t)).join(" · ")}</p>
      <ExactLeftOut plan={plan} t={t} />
      <div className="catalog-row">
        {job.verifiedFiles > 0 ? (
          <Button variant="proceed" disabled={busy} onClick={() => act({ type: "openCollection", collectionId: job.id })}>
            {t("catalog.save.result.open")}
          </Button>
        ) : null}
      </div>
      {!f.allSaved ? (
        <Notice tone="warning">
          {t("catalog.save.result.unfinished", { failed: formatCount(f.failed), pending: formatCount(f.pending) })}{" "}
          <Button variant="outline" size="sm" disabled={busy} onClick={() => act({ type: "retryFailed", collectionId: job.id })}>
            {t("catalog.save.result.reviewUnfinished")}
          </Button>
        </Notice>
      ) : null}
      <div className="save-section">
        <h2 className="save-subtitle">{t("catalog.save.result.retiring")}</h2>
        <p className="save-hint">
          {t("catalog.save.planCoverage", {
            unreadable: formatCount(plan.coverage.unreadableCount),
            skipped: formatCount(plan.coverage.skippedDirectoryCount),
            filtered: formatCount(plan.coverage.filteredFileCount),
          })}
        </p>
        <ul className="catalog-list">
          <li>{t("catalog.save.result.caveat1")}</li>
          <li>{t("catalog.save.result.caveat2")}</li>
          <li>{t("catalog.save.result.caveat3")}</li>
        </ul>
      </div>
      <div className="catalog-row">
        {job.verifiedFiles > 0 ? (
          <Button variant="outline" disabled={busy} onClick={() => act({ type: "addCopy", collectionId: job.id })}>
            {t("catalog.save.result.addCopy")}
          </Button>
        ) : null}
        {plan.coverage.unreadableCount > 0 ? (
          <Button variant="outline" onClick={() => act({ type: "reviewCoverage" })}>
            {t("catalog.save.reviewGapsResult")}
          </Button>
        ) : null}
      </div>
    </div>
  );
}
