// The first-launch dialog: asks once for the terms and the analytics choice before any screen shows.
import { BarChart3Icon, LogOutIcon, MousePointerClickIcon, SettingsIcon, ShieldCheckIcon } from "lucide-react";
import { useState } from "react";
import { Button } from "../kit/button";
import { CheckboxField } from "../kit/checkbox-field";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../kit/dialog";
import { mergeClassNames } from "../kit/utils";
import { suiteProfile } from "../modules/registry";
import type { TranslationKey } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import { tryOpenExternalUrl } from "../services/native";
import { BrandTitle } from "../kit/page-components";
import { SHELL_NAMESPACE, SettingsStore, useSetting } from "../services/settings-store";

export const TERMS_ACCEPTED_KEY = "terms-accepted.v1";
export const TERMS_URL = "https://vornsuite.app/terms";
export const PRIVACY_URL = "https://vornsuite.app/privacy";

/** The parts of the analytics settings the dialog reads and writes. */
export interface FirstLaunchAnalytics {
  isAvailable: boolean;
  consentResolved: boolean;
  resolveConsent: (enabled: boolean, replay?: boolean) => void;
}

export function useTermsAcceptance(): { accepted: boolean; accept: () => void } {
  const accepted = useSetting<unknown>(SHELL_NAMESPACE, TERMS_ACCEPTED_KEY, false) === true;
  return { accepted, accept: () => SettingsStore.set(SHELL_NAMESPACE, TERMS_ACCEPTED_KEY, true) };
}

export type FirstLaunchStep = "terms" | "analytics";

/** The first open step, or null when the user has answered everything (the shell shows no route screen until then). */
export function firstLaunchStep(termsAccepted: boolean, analytics: Pick<FirstLaunchAnalytics, "isAvailable" | "consentResolved">): FirstLaunchStep | null {
  if (!termsAccepted) return "terms";
  if (analytics.isAvailable && !analytics.consentResolved) return "analytics";
  return null;
}

// Both boxes start ticked each time a step shows them; nothing is sent before the user presses a button.
function useConsentBoxes() {
  const [analytics, setAnalytics] = useState(true);
  const [replay, setReplay] = useState(true);
  return { analytics, replay, setAnalytics, setReplay, storedReplay: analytics && replay };
}

function ConsentBoxes({ boxes }: { boxes: ReturnType<typeof useConsentBoxes> }) {
  const t = useT();
  return (
    <div className="first-launch-modal__choices flex flex-col gap-2">
      <CheckboxField
        variant="inline"
        checked={boxes.analytics}
        onChange={(event) => boxes.setAnalytics(event.target.checked)}
        label={t("firstLaunch.analyticsCheckbox")}
        tooltip={t("firstLaunch.analyticsTooltip")}
      />
      <CheckboxField
        variant="inline"
        checked={boxes.replay}
        disabled={!boxes.analytics}
        onChange={(event) => boxes.setReplay(event.target.checked)}
        label={t("firstLaunch.sessionReplayCheckbox")}
        tooltip={t("firstLaunch.sessionReplayTooltip")}
      />
    </div>
  );
}

function TermsStep({ analytics, onQuit }: { analytics: FirstLaunchAnalytics; onQuit?: () => void }) {
  const t = useT();
  const { accept } = useTermsAcceptance();
  const boxes = useConsentBoxes();
  const offerConsent = analytics.isAvailable && !analytics.consentResolved;
  // Without a browser the page's address stays on screen, to copy.
  const [linkFailure, setLinkFailure] = useState<string | null>(null);
  const openLink = (url: string) => void tryOpenExternalUrl(url).then(setLinkFailure);
  const getStarted = () => {
    if (offerConsent) analytics.resolveConsent(boxes.analytics, boxes.storedReplay);
    accept();
  };
  return (
    <>
      <DialogHeader className="items-center text-center">
        <img src="/vorn-mark.svg" alt="" width={56} height={56} className="first-launch-modal__mark" />
        <BrandTitle as="div" tone="hero">
          {suiteProfile.productName}
        </BrandTitle>
        <DialogTitle className="sr-only">{t("firstLaunch.setup")}</DialogTitle>
        <h2 className="text-lg font-semibold">{t("firstLaunch.welcome")}</h2>
      </DialogHeader>
      <DialogPanel className="flex flex-col items-stretch gap-5">
        {offerConsent ? <ConsentBoxes boxes={boxes} /> : null}
        <Button size="xl" className="w-full" onClick={getStarted}>
          {t("firstLaunch.getStarted")}
        </Button>
        {linkFailure ? (
          <p role="status" className="first-launch-modal__link-failure select-text text-sm text-muted-foreground">
            {linkFailure}
          </p>
        ) : null}
      </DialogPanel>
      <DialogFooter variant="split" className="items-center">
        <nav aria-label="Legal" className="first-launch-modal__legal flex items-center gap-1 text-sm">
          <Button variant="link" size="xs" onClick={() => openLink(TERMS_URL)}>
            {t("firstLaunch.terms")}
          </Button>
          <span aria-hidden className="text-muted-foreground">
            ·
          </span>
          <Button variant="link" size="xs" onClick={() => openLink(PRIVACY_URL)}>
            {t("firstLaunch.privacy")}
          </Button>
        </nav>
        {onQuit ? (
          <Button variant="outline" size="sm" onClick={onQuit}>
            <LogOutIcon />
            {t("firstLaunch.quit")}
          </Button>
        ) : null}
      </DialogFooter>
    </>
  );
}

function AnalyticsStep({ analytics, onQuit }: { analytics: FirstLaunchAnalytics; onQuit?: () => void }) {
  const t = useT();
  const boxes = useConsentBoxes();
  const facts: Array<{ icon: typeof ShieldCheckIcon; key: TranslationKey }> = [
    { icon: ShieldCheckIcon, key: "firstLaunch.analyticsOnlyFacts" },
    { icon: SettingsIcon, key: "firstLaunch.analyticsSettingsFact" },
    { icon: MousePointerClickIcon, key: "firstLaunch.analyticsNoAdsFact" },
  ];
  return (
    <>
      <DialogHeader>
        <BrandTitle as="div">{suiteProfile.productName}</BrandTitle>
        <DialogTitle className="sr-only">{t("firstLaunch.setup")}</DialogTitle>
        <h2 className="text-xl font-semibold leading-none">{t("firstLaunch.analytics")}</h2>
      </DialogHeader>
      <DialogPanel className="flex flex-col gap-4">
        <div className="flex items-start gap-3">
          <BarChart3Icon className="mt-0.5 size-5 shrink-0 text-primary" aria-hidden />
          <div className="flex flex-col gap-1">
            <h3 className="font-semibold">{t("firstLaunch.analyticsTitle")}</h3>
            {/* The lede doubles as the dialog's description, so it is shown once. */}
            <DialogDescription>{t("firstLaunch.analyticsDescription")}</DialogDescription>
          </div>
        </div>
        <ul aria-label={t("firstLaunch.analyticsFactsLabel")} className="flex flex-col gap-2 text-sm">
          {facts.map(({ icon: Icon, key }) => (
            <li key={key} className="flex items-center gap-2">
              <Icon className="size-4 shrink-0 text-muted-foreground" aria-hidden />
              {t(key)}
            </li>
          ))}
        </ul>
        <ConsentBoxes boxes={boxes} />
        <div className="flex flex-wrap justify-end gap-2">
          <Button variant="outline" onClick={() => analytics.resolveConsent(false, false)}>
            {t("firstLaunch.keepOff")}
          </Button>
          <Button onClick={() => analytics.resolveConsent(boxes.analytics, boxes.storedReplay)}>{t("firstLaunch.saveChoices")}</Button>
        </div>
      </DialogPanel>
      {onQuit ? (
        <DialogFooter variant="bare">
          <Button variant="ghost" size="sm" onClick={onQuit}>
            {t("firstLaunch.quitApp")}
          </Button>
        </DialogFooter>
      ) : null}
    </>
  );
}

export interface FirstLaunchModalProps {
  analytics: FirstLaunchAnalytics;
  /** Closes the application (the window's close path); the Quit buttons show only when given. */
  onQuit?: () => void;
}

/** The blocking first-launch dialog; renders nothing once the terms and the analytics choice are settled. */
export function FirstLaunchModal({ analytics, onQuit }: FirstLaunchModalProps) {
  const { accepted } = useTermsAcceptance();
  const step = firstLaunchStep(accepted, analytics);
  if (!step) return null;
  return (
    // Always open: Escape and clicks outside change nothing.
    <Dialog open onOpenChange={() => {}} disablePointerDismissal>
      <DialogPopup
        showCloseButton={false}
        bottomStickOnMobile={false}
        appearInPlace
        data-step={step}
        className={mergeClassNames(
          // The dialog focuses its first button as it opens: the button's ring shows at once, where
          // fading it in redrew the window's blurred backdrop for a while after the first screen.
          "first-launch-modal [&_button]:transition-[color,background-color,border-color]",
          step === "terms" ? "first-launch-modal--welcome max-w-[420px]" : "max-w-[560px]",
        )}
      >
        {step === "terms" ? <TermsStep analytics={analytics} onQuit={onQuit} /> : <AnalyticsStep analytics={analytics} onQuit={onQuit} />}
      </DialogPopup>
    </Dialog>
  );
}
