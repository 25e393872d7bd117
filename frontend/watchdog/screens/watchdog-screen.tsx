// The Watchdog screen: the list of watches beside the editor of the one shown or its activity. Edits
// stay in a working copy and reach the engine only by Save, the enable button or Run now, each of which
// saves first. A new watch lives only on this screen until then; it keeps its place at the top of the
// list while other watches are opened.
import { EyeIcon, PlusIcon } from "lucide-react";
import { useCallback } from "react";
import { Alert, AlertDescription } from "../../kit/alert";
import { Button } from "../../kit/button";
import { Spinner } from "../../kit/controls";
import type { ModuleManifest } from "../../modules/registry";
import { useT } from "../../services/i18n-provider";
import { watchListEntries } from "./editor-state";
import { watchdogMessage } from "./messages";
import { useWatchdogScreen } from "./use-watchdog-screen";
import { WatchActivity } from "./watch-activity";
import { WatchEditor } from "./watch-editor";
import { WatchList } from "./watch-list";
import "./watchdog.css";

type WatchdogScreenState = ReturnType<typeof useWatchdogScreen>;

/** The right-hand column: the shown watch's activity or editor, or a prompt to pick one. */
function WatchdogMain({ s, message }: { s: WatchdogScreenState; message: (text: string) => string }) {
  const t = useT();
  const { shown, transient } = s;
  if (s.mode === "activity" && shown) {
    return (
      <WatchActivity
        watch={shown}
        runs={s.runs}
        busy={transient.busy}
        confirmClear={transient.confirmClear}
        onBack={() => s.setMode("editor")}
        onResetFailures={s.onResetFailures}
        onClearLedger={s.onClearLedger}
        message={message}
      />
    );
  }
  if (shown) {
    return (
      <WatchEditor
        watch={shown}
        unsaved={s.isDraft}
        modules={s.offered}
        busy={transient.busy}
        attempted={transient.attempted}
        count={transient.count}
        confirmDelete={transient.confirmDelete}
        message={message}
        onUpdate={s.update}
        onSave={s.onSave}
        onEnable={s.onEnable}
        onRun={s.onRun}
        onActivity={() => s.open(shown.id, "activity")}
        onDelete={s.onDelete}
        onAttempt={() => transient.setAttempted(true)}
        onError={transient.showError}
      />
    );
  }
  return <p className="watchdog-screen__placeholder">{t("watchdog.selectWatch")}</p>;
}

function NewWatchButton({ s, variant }: { s: WatchdogScreenState; variant: "outline" | "proceed" }) {
  const t = useT();
  return (
    <Button variant={variant} onClick={s.newWatch} disabled={!s.controller}>
      <PlusIcon aria-hidden />
      {t("watchdog.newWatch")}
    </Button>
  );
}

function ErrorAlert({ text }: { text: string | null }) {
  return text ? (
    <Alert variant="error">
      <AlertDescription>{text}</AlertDescription>
    </Alert>
  ) : null;
}

export function WatchdogScreen({ modules }: { modules: readonly ModuleManifest[] }) {
  const t = useT();
  const s = useWatchdogScreen(modules, t);
  const { controller, loadError, shown } = s;
  const message = useCallback((text: string) => watchdogMessage(t, text), [t]);
  const entries = watchListEntries(s.saved, s.pendingDraft);
  const loading = !controller && !loadError;

  return (
    <div className="watchdog-screen">
      <header className="watchdog-screen__header">
        <div className="watchdog-screen__heading">
          <div className="watchdog-screen__title-row">
            <EyeIcon className="watchdog-screen__icon" aria-hidden />
            <h1>{t("nav.watchdog")}</h1>
          </div>
          <p className="watchdog-screen__subtitle">{t("watchdog.subtitle")}</p>
        </div>
        {entries.length > 0 ? <NewWatchButton s={s} variant="outline" /> : null}
      </header>
      {loadError ? (
        <Alert variant="error">
          <AlertDescription>{watchdogMessage(t, loadError)}</AlertDescription>
        </Alert>
      ) : null}
      <ErrorAlert text={s.transient.error} />
      {loading ? (
        <p className="watchdog-screen__placeholder" role="status">
          <Spinner aria-hidden />
          {t("watchdog.loading")}
        </p>
      ) : entries.length === 0 ? (
        <div className="watchdog-screen__empty">
          <p>{t("watchdog.empty")}</p>
          <NewWatchButton s={s} variant="proceed" />
        </div>
      ) : (
        <div className="watchdog-screen__columns">
          <WatchList entries={entries} shownId={shown?.id ?? null} onOpen={(id) => s.open(id, "editor")} />
          <div className="watchdog-screen__main">
            <WatchdogMain s={s} message={message} />
          </div>
        </div>
      )}
    </div>
  );
}
