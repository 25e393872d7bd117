// The wizard's frame: the run error, the header row with the stepper and the step heading, and the
// navigation bar that every step shares (back, next, the hint that says why next waits).
import { ArrowLeftIcon, ArrowRightIcon } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Alert, AlertDescription, AlertTitle } from "../kit/alert";
import { Button } from "../kit/button";
import { useFocusHeadingOnChange } from "../kit/focus-heading";
import { Spinner } from "../kit/controls";
import { Progress } from "../kit/progress";
import { mergeClassNames } from "../kit/utils";
import { useT } from "../services/i18n-provider";
import { BrandTitle } from "../kit/page-components";
import type { StepperStep } from "./records";
import { useBlockingThrobberWhile } from "./throbber";

export interface WizardNavBack {
  onClick: () => void;
  disabled?: boolean;
  label?: string;
}
export interface WizardNavNext {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  busy?: boolean;
  busyLabel?: string | number;
  blockingMessage?: string;
  blockingDetail?: string;
  blockingProgress?: number;
  blockingActionLabel?: string;
  blockingOnAction?: () => void;
}
export interface WizardNavBarProps {
  back?: WizardNavBack;
  next?: WizardNavNext;
  hint?: string | null;
  startSlot?: ReactNode;
  centerSlot?: ReactNode;
  middleSlot?: ReactNode;
  className?: string;
}

/** The overlay message of a busy next: its blocking message, else the busy label without its ellipsis. */
export function navBlockingMessage(next: WizardNavNext | undefined, working: string): string {
  if (next?.blockingMessage) return next.blockingMessage;
  if (typeof next?.busyLabel === "string") {
    const cut = next.busyLabel.replace(/[…\s]+$/u, "").trim();
    return cut || next.busyLabel;
  }
  if (typeof next?.busyLabel === "number") return String(next.busyLabel);
  return working;
}

export function WizardNavBar({ back, next, hint, startSlot, centerSlot, middleSlot, className }: WizardNavBarProps) {
  const t = useT();
  const busy = next?.busy === true;
  const blocked = !!next && next.disabled === true && !busy;
  const trimmed = hint?.trim() ?? "";
  const hintText = busy ? null : trimmed ? trimmed : blocked ? t("convert.finishStep") : null;
  const [attention, setAttention] = useState(0);
  useEffect(() => setAttention(0), [hintText, blocked]);
  useBlockingThrobberWhile(busy, {
    message: navBlockingMessage(next, t("common.working")),
    detail: next?.blockingDetail,
    progress: next?.blockingProgress,
    ...(next?.blockingActionLabel && next.blockingOnAction ? { actionLabel: next.blockingActionLabel, onAction: next.blockingOnAction } : {}),
  });
  if (!back && !next && !startSlot && !centerSlot && !middleSlot) return null;
  const ready = !!next && !next.disabled && !busy;
  const nextButton = next ? (
    <Button
      variant="proceed"
      className="wizard-nav__next"
      data-ready={ready ? "" : undefined}
      disabled={next.disabled || busy}
      aria-describedby={hintText ? "wizard-nav-hint" : undefined}
      onClick={next.onClick}
      style={blocked ? { pointerEvents: "none" } : undefined}
    >
      {busy ? (
        <>
          <Spinner />
          {next.busyLabel ?? t("common.workingEllipsis")}
        </>
      ) : (
        <>
          {next.label}
          <ArrowRightIcon aria-hidden="true" />
        </>
      )}
    </Button>
  ) : null;
  return (
    <div className={mergeClassNames("wizard-nav", className)}>
      {hintText ? (
        <p
          key={attention}
          id="wizard-nav-hint"
          role="status"
          className={mergeClassNames("page-nav-hint", blocked && "page-nav-hint--blocked", attention > 0 && "page-nav-hint--attention")}
          data-attention={attention > 0 ? "true" : undefined}
        >
          {hintText}
        </p>
      ) : null}
      <div className="wizard-nav__row">
        {startSlot}
        {centerSlot}
        <div className="wizard-nav__actions">
          {back ? (
            <Button variant="outline" onClick={back.onClick} disabled={back.disabled}>
              <ArrowLeftIcon aria-hidden="true" />
              {back.label ?? t("common.back")}
            </Button>
          ) : null}
          {middleSlot}
          {blocked ? (
            <span className="wizard-nav__blocked" title={hintText ?? undefined} onClick={() => setAttention((n) => n + 1)}>
              {nextButton}
            </span>
          ) : (
            nextButton
          )}
        </div>
      </div>
    </div>
  );
}

export function stepperValue(count: number, activeIndex: number): number {
  const i = Math.min(Math.max(0, activeIndex), Math.max(0, count - 1));
  return Math.round((i / Math.max(1, count - 1)) * 100);
}

export function WizardStepper({ steps, activeIndex, caption }: { steps: readonly StepperStep[]; activeIndex: number; caption?: string }) {
  if (steps.length === 0) return null;
  return (
    <div className="wizard-stepper">
      {caption ? <p className="wizard-stepper__caption">{caption}</p> : null}
      <Progress className="wizard-stepper__bar" value={stepperValue(steps.length, activeIndex)} aria-label={caption || "Wizard progress"} />
    </div>
  );
}

export interface WizardHeading {
  title: ReactNode;
  subtitle?: ReactNode;
}

export interface WizardChromeProps {
  steps: readonly StepperStep[];
  activeIndex: number;
  caption?: string;
  showStepper?: boolean;
  heading?: WizardHeading;
  startSlot?: ReactNode;
}

export function WizardChrome({ steps, activeIndex, caption, showStepper = true, heading, startSlot }: WizardChromeProps) {
  const headingBlock = heading ? (
    <div className="wizard-nav-heading">
      <h1 className="wizard-nav-heading__title">{typeof heading.title === "string" ? <BrandTitle>{heading.title}</BrandTitle> : heading.title}</h1>
      {heading.subtitle ? <p className="wizard-nav-heading__subtitle">{heading.subtitle}</p> : null}
    </div>
  ) : null;
  const hasCenter = showStepper || !!headingBlock;
  if (!startSlot && !hasCenter) return null;
  return (
    <div className={mergeClassNames("wizard-chrome", startSlot ? "wizard-chrome-row--with-start" : "wizard-chrome-row--centered")}>
      {startSlot ? <div className="wizard-chrome-start">{startSlot}</div> : null}
      {hasCenter ? (
        <div className="wizard-nav-center">
          {showStepper ? <WizardStepper steps={steps} activeIndex={activeIndex} caption={caption} /> : null}
          {headingBlock}
        </div>
      ) : null}
    </div>
  );
}

export interface WizardChromeRecord extends WizardChromeProps {
  nav?: WizardNavBarProps;
  /** A step's own heading block (the source and output steps), drawn where the step would draw it. */
  stepHeading?: ReactNode;
}

export interface WizardStepFrameProps {
  children?: ReactNode;
  step: string;
  isSetupView?: boolean;
  runtimeError?: string | null;
  hideErrorOnResults?: boolean;
  chrome?: WizardChromeRecord;
}

export function WizardStepFrame({ children, step, isSetupView = false, runtimeError, hideErrorOnResults = true, chrome }: WizardStepFrameProps) {
  const showError = !!runtimeError && !(step === "results" && hideErrorOnResults);
  const nav = chrome?.nav ? <WizardNavBar {...chrome.nav} className={mergeClassNames("wizard-nav--footer", chrome.nav.className)} /> : null;
  const alert = showError ? (
    <Alert variant="error" className="wizard-run-error">
      <AlertTitle>Something went wrong</AlertTitle>
      <AlertDescription>{runtimeError}</AlertDescription>
    </Alert>
  ) : null;
  // A new step puts the keyboard focus on its heading, so the next Tab goes into the step.
  const body = useRef<HTMLDivElement>(null);
  useFocusHeadingOnChange(step, body);
  const headed = !!chrome?.heading || !!chrome?.stepHeading;
  return (
    <div ref={body} className={mergeClassNames("section-body", (isSetupView || chrome) && "section-body--setup")} data-step={step}>
      {alert}
      {chrome ? (
        <>
          <WizardChrome
            steps={chrome.steps}
            activeIndex={chrome.activeIndex}
            caption={chrome.caption}
            showStepper={chrome.showStepper}
            heading={chrome.heading}
            startSlot={chrome.startSlot}
          />
          {chrome.stepHeading}
          {/* Under a heading, the frame's own or the step's, the step's actions come right after it for
              the keyboard (they show at the foot all the same): a long step, such as a review of many
              rows or an output step of many cards, is not tabbed through to reach them. */}
          {headed ? nav : null}
          <div className="wizard-step-content">{children}</div>
          {headed ? null : nav}
        </>
      ) : (
        children
      )}
    </div>
  );
}
