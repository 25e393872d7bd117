// The "Report & suggest" card: category, optional reply address, message, and the diagnostics that
// go with the report, shown before it is sent.
import { useEffect, useRef, useState } from "react";
import { useAnalyticsSettings } from "../../analytics/analytics";
import { Button } from "../../kit/button";
import { Input, Textarea } from "../../kit/input";
import { Select, SelectItem, SelectPopup, SelectTrigger, SelectValue } from "../../kit/select";
import {
  FEEDBACK_EMAIL_LIMIT,
  FEEDBACK_MESSAGE_LIMIT,
  FeedbackUnavailableError,
  FeedbackValidationError,
  feedbackMessageError,
  gatherFeedbackDiagnostics,
  replyEmailError,
  sendFeedback,
  type FeedbackCategory,
  type FeedbackDiagnostics,
} from "../feedback";
import type { TranslationKey } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { SettingsSectionCard } from "../../kit/page-components";

const DIAGNOSTIC_LABELS: ReadonlyArray<[keyof FeedbackDiagnostics, TranslationKey]> = [
  ["product_name", "settings.feedbackDiagnosticsProduct"],
  ["build_profile_id", "settings.feedbackDiagnosticsProfile"],
  ["app_version", "settings.feedbackDiagnosticsVersion"],
  ["current_route", "settings.feedbackDiagnosticsRoute"],
  ["platform", "settings.feedbackDiagnosticsPlatform"],
];

const THANKS_MS = 3000;

export function FeedbackSettingsCard() {
  const t = useT();
  const analytics = useAnalyticsSettings();
  const [category, setCategory] = useState<FeedbackCategory>("bug");
  const [email, setEmail] = useState("");
  const [message, setMessage] = useState("");
  const [sending, setSending] = useState(false);
  const [result, setResult] = useState<{ kind: "note" | "error"; text: string } | null>(null);
  const [diagnostics, setDiagnostics] = useState<FeedbackDiagnostics | null>(null);
  const thanksTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    void gatherFeedbackDiagnostics().then((facts) => {
      if (live) setDiagnostics(facts);
    });
    return () => {
      live = false;
      if (thanksTimer.current) clearTimeout(thanksTimer.current);
    };
  }, []);

  const emailError = replyEmailError(email);
  const canSend = analytics.isActive && feedbackMessageError(message) === null && emailError === null && !sending;

  const send = async () => {
    setResult(null);
    setSending(true);
    try {
      await sendFeedback({ category, message, replyEmail: email }, diagnostics ? { diagnostics } : {});
      setMessage("");
      setEmail("");
      setResult({ kind: "note", text: t("settings.feedbackThanks") });
      if (thanksTimer.current) clearTimeout(thanksTimer.current);
      thanksTimer.current = setTimeout(() => setResult(null), THANKS_MS);
    } catch (error) {
      const known = error instanceof FeedbackValidationError || error instanceof FeedbackUnavailableError;
      setResult({ kind: "error", text: known ? error.message : t("settings.feedbackSendFailed") });
    } finally {
      setSending(false);
    }
  };

  const description: TranslationKey = analytics.isActive
    ? "settings.feedbackDescriptionAvailable"
    : analytics.isAvailable
      ? "settings.feedbackDescriptionRequiresAnalytics"
      : "settings.feedbackUnavailableInBuild";
  const categories = { bug: t("settings.feedbackBug"), suggestion: t("settings.feedbackSuggestion") };

  return (
    <SettingsSectionCard title={t("settings.feedbackTitle")} description={t(description)} className="settings-feedback ph-no-capture">
      <div className="flex flex-col gap-4">
        <div className="flex flex-col gap-1.5">
          <label htmlFor="feedback-category" className="text-sm font-medium">
            {t("settings.feedbackCategory")}
          </label>
          <Select items={categories} value={category} onValueChange={(value) => value && setCategory(value as FeedbackCategory)}>
            <SelectTrigger id="feedback-category" className="sm:max-w-72">
              <SelectValue />
            </SelectTrigger>
            <SelectPopup>
              {Object.entries(categories).map(([value, label]) => (
                <SelectItem key={value} value={value}>
                  {label}
                </SelectItem>
              ))}
            </SelectPopup>
          </Select>
        </div>
        <div className="flex flex-col gap-1.5">
          <label htmlFor="feedback-reply-email" className="text-sm font-medium">
            {t("settings.feedbackReplyEmail")} <span className="font-normal text-muted-foreground">({t("common.optional")})</span>
          </label>
          <Input
            id="feedback-reply-email"
            type="email"
            value={email}
            maxLength={FEEDBACK_EMAIL_LIMIT}
            spellCheck={false}
            autoComplete="email"
            placeholder="name@example.com"
            aria-invalid={emailError ? true : undefined}
            aria-describedby={emailError ? "feedback-reply-email-error" : undefined}
            onChange={(event) => setEmail(event.target.value)}
          />
          {emailError ? (
            <p id="feedback-reply-email-error" className="text-sm text-destructive">
              {emailError}
            </p>
          ) : null}
        </div>
        <div className="flex flex-col gap-1.5">
          <label htmlFor="feedback-message" className="text-sm font-medium">
            {t("settings.feedbackMessage")}
          </label>
          <Textarea
            id="feedback-message"
            rows={5}
            value={message}
            maxLength={FEEDBACK_MESSAGE_LIMIT}
            placeholder={t("settings.feedbackPlaceholder")}
            onChange={(event) => setMessage(event.target.value)}
          />
        </div>
        <section aria-labelledby="feedback-diagnostics-title" className="settings-feedback__diagnostics rounded-md border px-3 py-2 text-sm">
          <h4 id="feedback-diagnostics-title" className="font-medium">
            {t("settings.feedbackDiagnosticsTitle")}
          </h4>
          <p className="text-muted-foreground">{t("settings.feedbackDiagnosticsDescription")}</p>
          {diagnostics ? (
            <dl className="mt-2 grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1">
              {DIAGNOSTIC_LABELS.map(([key, label]) => (
                <div key={key} className="contents">
                  <dt className="text-muted-foreground">{t(label)}</dt>
                  <dd className="min-w-0 break-all tabular-nums" data-diagnostic={key}>
                    {diagnostics[key] === "unknown" ? t("settings.feedbackUnknown") : diagnostics[key]}
                  </dd>
                </div>
              ))}
            </dl>
          ) : null}
        </section>
        <div className="flex flex-wrap items-center gap-3">
          <Button disabled={!canSend} onClick={() => void send()}>
            {sending ? t("settings.sending") : t("settings.sendFeedback")}
          </Button>
          {result ? (
            <p role={result.kind === "error" ? "alert" : "status"} className={result.kind === "error" ? "text-sm text-destructive" : "text-sm text-success"}>
              {result.text}
            </p>
          ) : null}
        </div>
      </div>
    </SettingsSectionCard>
  );
}
