// The activity of one watch: its run history, newest first, with the two ledger actions. Clearing the
// ledger takes a second click, since every file the watch has handled may then be converted again.
// Each run names its clashes (two sources aimed at one output) and, folded, the files it took.
import { ArrowLeftIcon } from "lucide-react";
import { Button } from "../../kit/button";
import { Spinner } from "../../kit/controls";
import { formatCount } from "../../kit/utils";
import { formatDateTime } from "../../services/format";
import { displayPath } from "../../services/paths";
import type { TranslationKey } from "../../services/i18n";
import { useI18n } from "../../services/i18n-provider";
import type { Watch, WatchRun, WatchRunClash, WatchRunFile } from "../model";

const STATUS_KEYS: Readonly<Record<string, TranslationKey>> = {
  queued: "watchdog.run.status.queued",
  succeeded: "watchdog.run.status.succeeded",
  failed: "watchdog.run.status.failed",
  cancelled: "watchdog.run.status.cancelled",
  "skipped-empty": "watchdog.run.status.skippedEmpty",
};
const TRIGGER_KEYS: Readonly<Record<string, TranslationKey>> = {
  manual: "watchdog.run.trigger.manual",
  interval: "watchdog.run.trigger.interval",
  folder: "watchdog.run.trigger.folder",
  api: "watchdog.run.trigger.api",
};

const FILE_KEYS: Readonly<Record<WatchRunFile["outcome"], TranslationKey>> = {
  converted: "watchdog.run.file.converted",
  skipped: "watchdog.run.file.skipped",
  failed: "watchdog.run.file.failed",
};

function clashText(t: (key: TranslationKey, values?: Record<string, string | number>) => string, source: string, clash: WatchRunClash): string {
  const values = { source: displayPath(source), output: displayPath(clash.output), other: displayPath(clash.other) };
  return clash.writtenAs ? t("watchdog.run.clash.renamed", { ...values, writtenAs: displayPath(clash.writtenAs) }) : t("watchdog.run.clash.kept", values);
}

/** A run's clashes, each on a line of its own, and the files it took, folded. */
function RunFiles({ run, message }: { run: WatchRun; message(text: string): string }) {
  const { t } = useI18n();
  const files = run.files ?? [];
  if (files.length === 0) return null;
  const clashes = files.filter((f) => f.clash);
  return (
    <>
      {clashes.length > 0 ? (
        <ul className="watchdog-run__clashes">
          {clashes.map((f) => (
            <li key={f.source}>{clashText(t, f.source, f.clash!)}</li>
          ))}
        </ul>
      ) : null}
      <details className="watchdog-run__files">
        <summary>{t("watchdog.run.files", { count: files.length + (run.moreFiles ?? 0) })}</summary>
        <ul>
          {files.map((f) => (
            <li key={f.source} data-outcome={f.outcome}>
              {t(FILE_KEYS[f.outcome], { source: displayPath(f.source), outputs: (f.outputs ?? []).map(displayPath).join(", ") })}
              {f.detail && !f.clash ? ` · ${message(f.detail)}` : null}
            </li>
          ))}
          {run.moreFiles ? <li>{t("watchdog.run.moreFiles", { count: run.moreFiles })}</li> : null}
        </ul>
      </details>
    </>
  );
}

export interface WatchActivityProps {
  watch: Watch;
  /** Null while the history loads. */
  runs: readonly WatchRun[] | null;
  busy: boolean;
  confirmClear: boolean;
  onBack(): void;
  onResetFailures(): void;
  onClearLedger(): void;
  message(text: string): string;
}

export function WatchActivity({ watch, runs, busy, confirmClear, onBack, onResetFailures, onClearLedger, message }: WatchActivityProps) {
  const { t, locale } = useI18n();
  const label = (keys: Readonly<Record<string, TranslationKey>>, value: string) => (keys[value] ? t(keys[value]) : value);
  return (
    <section className="watchdog-activity" aria-label={t("watchdog.activity.label")}>
      <div className="watchdog-activity__toolbar" role="toolbar" aria-label={t("watchdog.activity.label")}>
        <Button variant="ghost" size="sm" onClick={onBack}>
          <ArrowLeftIcon aria-hidden />
          {t("watchdog.activity.back")}
        </Button>
        <Button variant="outline" size="sm" disabled={busy} onClick={onResetFailures}>
          {t("watchdog.activity.resetFailures")}
        </Button>
        <Button variant={confirmClear ? "destructive" : "outline"} size="sm" disabled={busy} onClick={onClearLedger}>
          {confirmClear ? t("watchdog.activity.clearConfirm", { name: watch.name }) : t("watchdog.activity.clear")}
        </Button>
      </div>
      <h2 className="watchdog-activity__title">{t("watchdog.activity.title", { name: watch.name })}</h2>
      {runs === null ? (
        <p className="watchdog-screen__placeholder" role="status">
          <Spinner aria-hidden />
          {t("watchdog.activity.loading")}
        </p>
      ) : runs.length === 0 ? (
        <p className="watchdog-activity__empty">{t("watchdog.activity.empty")}</p>
      ) : (
        <ol className="watchdog-activity__runs">
          {runs.map((run) => (
            <li key={run.id} className="watchdog-run" data-status={run.status}>
              <p>
                <strong>{label(STATUS_KEYS, run.status)}</strong>{" "}
                {t("watchdog.run.line", {
                  trigger: label(TRIGGER_KEYS, run.trigger),
                  files: formatCount(run.fileCount),
                  ok: formatCount(run.successCount),
                  failed: formatCount(run.failCount),
                })}{" "}
                <time className="watchdog-run__time" dateTime={run.finishedAt ?? run.startedAt}>
                  {formatDateTime(run.finishedAt ?? run.startedAt, locale)}
                </time>
              </p>
              {run.queuedReason ? <p className="watchdog-run__reason">{message(run.queuedReason)}</p> : null}
              {run.errorSummary ? <p className="watchdog-run__error">{message(run.errorSummary)}</p> : null}
              <RunFiles run={run} message={message} />
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
