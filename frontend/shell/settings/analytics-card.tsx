// The product analytics card: the switch and what it reports.
import { useAnalyticsDiagnostics, useAnalyticsSettings, captureAnalyticsEvent } from "../../analytics/analytics";
import { CheckboxField } from "../../kit/checkbox-field";
import type { TranslationKey } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { SettingsSectionCard } from "../../kit/page-components";

const REPLAY_STATUS_KEYS: Readonly<Record<string, TranslationKey>> = {
  disabled: "settings.replayStatusDisabled",
  starting: "settings.replayStatusStarting",
  started: "settings.replayStatusStarted",
};

export function AnalyticsCard() {
  const t = useT();
  const analytics = useAnalyticsSettings();
  const diagnostics = useAnalyticsDiagnostics();
  if (!analytics.isAvailable) return null;
  const switchAnalytics = () => {
    if (analytics.enabled && analytics.isActive) {
      captureAnalyticsEvent("analytics.consent_changed", { enabled: false, source: "settings_screen" }, analytics);
    }
    analytics.setEnabled(!analytics.enabled);
  };
  return (
    <SettingsSectionCard title={t("settings.analytics")} description={t("settings.analyticsDescription")}>
      <div className="flex flex-col gap-3">
        <CheckboxField checked={analytics.enabled} label={t("settings.enableAnalytics")} name="analytics-enabled" onChange={switchAnalytics} />
        <p className="text-sm text-muted-foreground">{t("settings.sessionReplayDescription")}</p>
        <CheckboxField
          checked={analytics.replayConsent}
          label={t("settings.enableSessionReplay")}
          name="analytics-replay-enabled"
          onChange={() => analytics.setReplayEnabled(!analytics.replayConsent)}
        />
        <p aria-live="polite" className="text-sm text-muted-foreground">
          {t(REPLAY_STATUS_KEYS[diagnostics.replayStatus] ?? "settings.replayStatusUnavailable")}
        </p>
        <p aria-live="polite" className="text-sm text-muted-foreground">
          {diagnostics.requestFailureCount === 0
            ? t("settings.analyticsNoRequestFailures")
            : t("settings.analyticsRequestFailures", {
                count: diagnostics.requestFailureCount,
                errorClass: diagnostics.lastRequestErrorClass ?? "unknown",
              })}
        </p>
      </div>
    </SettingsSectionCard>
  );
}
