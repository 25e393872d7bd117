// Icon Maker: one source picture becomes icon sets for the chosen platforms in one output folder. Three
// steps (source, options, review); while the user edits, the engine checks the plan (150 ms after the
// last change, one check at a time, answers for an older plan dropped), and Generate writes the set.
// Nothing here takes the engine lock: the set is written beside any conversion.
import { Alert, AlertDescription, AlertTitle } from "../../kit/alert";
import { PathLink, SettingsSectionCard } from "../../kit/page-components";
import type { TranslationKey, Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { WizardStepFrame, type WizardChromeRecord } from "../../wizard/frame";
import type { PictureEngineClient } from "./convert-engine";
import { count, IconOptionsStep, IconReviewStep, IconSourceStep, targetLabel } from "./icon-maker-steps";
import { ICON_TARGET_DISPLAY_ORDER, iconTargetLabel, sizeCount, type IconSetResult } from "./icon-plan";
import { useIconMaker, type IconMaker } from "./use-icon-maker";
import "./pictures.css";

const progressPercent = ({ progress }: IconMaker) => (progress && (progress.total ?? 0) > 0 ? Math.round(((progress.current ?? 0) / progress.total!) * 100) : 0);

/** The wizard's steps, heading and Back/Next for where the user is. */
function iconWizardChrome(m: IconMaker, t: Translator, client: PictureEngineClient, navigate?: (path: string) => void): WizardChromeRecord {
  const { step, source, outputDir, targets, running, done, incomplete, progress } = m;
  const onlyTarget = targets.length === 1 ? ICON_TARGET_DISPLAY_ORDER.find((id) => targets.includes(id)) : undefined;
  const generateLabel = done
    ? t("pictures.icons.generateAgain")
    : onlyTarget
      ? t("pictures.icons.generateOne", { target: iconTargetLabel(onlyTarget, t) })
      : t("pictures.icons.generateMany", { n: targets.length });
  const stepIndex = step === "source" ? 0 : step === "options" ? 1 : 2;
  const home = navigate ? { onClick: () => navigate("/"), label: t("common.home") } : undefined;
  const nav =
    step === "source"
      ? { ...(home ? { back: home } : {}), next: { label: t("pictures.icons.nextOptions"), onClick: () => (m.setSourceError(null), m.setStep("options")), disabled: !source }, hint: source ? null : t("pictures.icons.hintSource") }
      : step === "options"
        ? {
            back: { onClick: () => m.setStep("source") },
            next: { label: t("pictures.icons.nextReview"), onClick: () => m.leaveTo("review"), disabled: !outputDir.trim() || targets.length === 0 },
            hint: !outputDir.trim() ? t("pictures.icons.hintOutput") : targets.length === 0 ? t("pictures.icons.hintTarget") : null,
          }
        : {
            back: { onClick: () => m.leaveTo("options"), disabled: running },
            next: {
              label: generateLabel,
              onClick: () => void m.generate(),
              disabled: !m.ready && !done,
              busy: running,
              busyLabel: t("pictures.icons.generating"),
              blockingMessage: t("pictures.icons.blockingMessage"),
              blockingDetail: t("pictures.icons.blockingDetail"),
              ...(progress ? { blockingProgress: progressPercent(m) } : {}),
              blockingActionLabel: t("pictures.icons.cancel"),
              blockingOnAction: () => void client.send("cancel_icon_set", { reason: "user-cancel" }).catch(() => undefined),
            },
            hint: running ? null : done ? t(incomplete ? "pictures.icons.hintIncomplete" : "pictures.icons.hintWritten") : t("pictures.icons.writesSets", count(targets.length)),
          };
  const headingId = step === "source" ? (source ? "sourceReady" : "pickSource") : step === "options" ? "options" : done ? (incomplete ? "incomplete" : "ready") : "review";
  const heading = { title: t(`pictures.icons.heading.${headingId}.title` as TranslationKey), subtitle: t(`pictures.icons.heading.${headingId}.subtitle` as TranslationKey) };
  return {
    steps: [
      { id: "source", label: t("pictures.icons.sourceImage") },
      { id: "output", label: t("pictures.icons.stepOptions") },
      { id: "review", label: t("pictures.icons.stepReview") },
    ],
    activeIndex: stepIndex,
    caption: t("pictures.icons.stepOf", { n: stepIndex + 1, total: 3 }),
    heading,
    nav,
  };
}

/** The sets written: how many sizes were rendered, one row per output, and the engine's warnings. */
function IconResultCard({ result }: { result: IconSetResult }) {
  const t = useT();
  const resultRequested = sizeCount(result.sizeSummary, "requestedSizes");
  const missingInResult = sizeCount(result.sizeSummary, "missingSizes");
  const rendered = resultRequested - missingInResult;
  const writtenTargets = new Set(result.outputs.map((o) => o.target)).size;
  return (
    <SettingsSectionCard title={t("pictures.icons.outputs")}>
      <p className="text-sm" data-testid="icon-outputs-summary">
        {resultRequested > 0 ? `${t("pictures.icons.rendered", { rendered, requested: resultRequested })} ` : ""}
        {t("pictures.icons.targetsWritten", count(writtenTargets))}
      </p>
      <table className="icon-maker__table w-full text-sm">
        <thead>
          <tr>
            <th className="text-left">{t("pictures.icons.col.target")}</th>
            <th className="text-left">{t("pictures.icons.col.path")}</th>
            <th className="text-left">{t("pictures.icons.col.files")}</th>
            <th className="text-left">{t("pictures.icons.col.status")}</th>
          </tr>
        </thead>
        <tbody>
          {result.outputs.map((o) => {
            const summary = result.sizeSummary?.find((s) => s.target === o.target);
            return (
              <tr key={`${o.target}:${o.path}`} data-target={o.target}>
                <td>{targetLabel(t, o.target)}</td>
                <td className="ph-no-capture">
                  <PathLink path={o.path} />
                </td>
                <td>{Array.isArray(o.files) ? o.files.length : 1}</td>
                <td>{t(summary && summary.missingSizes.length > 0 ? "pictures.icons.incomplete" : "pictures.icons.written")}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {result.warnings.length > 0 ? (
        <Alert variant="warning">
          <AlertTitle>{missingInResult > 0 ? t("pictures.icons.sizesMissing", { missing: missingInResult }) : t("pictures.icons.warnings")}</AlertTitle>
          <AlertDescription>
            <details>
              <summary>{t("pictures.icons.details", { n: result.warnings.length })}</summary>
              <ul>
                {result.warnings.map((w, i) => (
                  <li key={i}>{w}</li>
                ))}
              </ul>
            </details>
          </AlertDescription>
        </Alert>
      ) : null}
    </SettingsSectionCard>
  );
}

function ErrorAlert({ title, message }: { title: string; message: string | null }) {
  return message ? (
    <Alert variant="error">
      <AlertTitle>{title}</AlertTitle>
      <AlertDescription>{message}</AlertDescription>
    </Alert>
  ) : null;
}

export function IconMakerScreen({ client, navigate }: { client: PictureEngineClient; navigate?: (path: string) => void }) {
  const t = useT();
  const m = useIconMaker(client, t);
  const { step, running, progress, result } = m;
  return (
    <div className="convert-wizard-route icon-maker-route">
      <WizardStepFrame step={step} chrome={iconWizardChrome(m, t, client, navigate)}>
        <div className="icon-maker">
          {step === "source" ? <IconSourceStep m={m} /> : step === "options" ? <IconOptionsStep m={m} /> : <IconReviewStep m={m} />}
          {running && progress ? (
            <SettingsSectionCard title={`${(progress.phase ?? "").replace(/-/g, " ")}${progress.currentTarget ? ` · ${targetLabel(t, progress.currentTarget)}` : ""}`}>
              <p className="text-sm">{progressPercent(m)}%</p>
              {progress.detail ? <p className="text-xs text-muted-foreground">{progress.detail}</p> : null}
            </SettingsSectionCard>
          ) : null}
          <ErrorAlert title={t("pictures.icons.sourceFailed")} message={m.sourceError} />
          <ErrorAlert title={t("pictures.icons.failed")} message={m.generationError} />
          {result ? <IconResultCard result={result} /> : null}
        </div>
      </WizardStepFrame>
    </div>
  );
}
