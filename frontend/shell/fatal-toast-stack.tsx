// The toast stack in the window's corner: shell notifications and sidecar failure notices, newest four,
// each dismissed twelve seconds after it was published unless its details are open.
import { AlertTriangleIcon, ChevronDownIcon, InfoIcon, XIcon } from "lucide-react";
import { useCallback, useContext, useEffect, useMemo, useState } from "react";
import { Button } from "../kit/button";
import { toggledMember } from "../kit/utils";
import { moduleById } from "../modules/registry";
import { EngineHostContext, type EngineHostValue } from "../sidecar/sidecar-host";
import { humanizeErrorMessage } from "../services/errors";
import { useT } from "../services/i18n-provider";
import "./fatal-toast-stack.css";

export const TOAST_LIFETIME_MS = 12_000;
export const TOASTS_SHOWN = 4;

export interface ToastEntry {
  id: string;
  level: string;
  /** What the toast is about, in the user's words (an engine's module name); none for the app's own. */
  title?: string;
  message: string;
  detail?: string;
  receivedAt: number;
  dismiss: () => void;
}

function toastClass(level: string): string {
  if (level === "error") return "fatal-toast";
  if (level === "info") return "fatal-toast fatal-toast--info";
  return "fatal-toast fatal-toast--warning";
}

const NO_HOST: Pick<EngineHostValue, "fatalErrors" | "notifications" | "dismissFatal" | "dismissNotification"> = {
  fatalErrors: [],
  notifications: [],
  dismissFatal: () => {},
  dismissNotification: () => {},
};

/** The toasts of the sidecar host; without a host (a frame rendered on its own) there are none. */
export function FatalToastStack() {
  const { fatalErrors, notifications, dismissFatal, dismissNotification } = useContext(EngineHostContext) ?? NO_HOST;
  const t = useT();
  const moduleTitle = useCallback((id: string) => {
    const module = moduleById(id);
    return module ? t(module.nameKey) : undefined;
  }, [t]);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());

  const entries = useMemo<ToastEntry[]>(() => {
    const all: ToastEntry[] = [
      ...fatalErrors.map((n) => ({
        id: `f-${n.receivedAt}`,
        level: "error",
        title: moduleTitle(n.moduleId),
        message: humanizeErrorMessage(n.message),
        detail: n.detail,
        receivedAt: n.receivedAt,
        dismiss: () => dismissFatal(n.receivedAt),
      })),
      ...notifications.map((n) => ({
        id: `n-${n.receivedAt}`,
        level: n.level,
        message: n.message,
        detail: n.detail,
        receivedAt: n.receivedAt,
        dismiss: () => dismissNotification(n.receivedAt),
      })),
    ];
    all.sort((a, b) => a.receivedAt - b.receivedAt);
    return all.slice(-TOASTS_SHOWN);
  }, [fatalErrors, notifications, dismissFatal, dismissNotification, moduleTitle]);

  const timed = entries.filter((e) => !expanded.has(e.id));
  const timedKey = timed.map((e) => e.id).join(",");
  useEffect(() => {
    const timers = timed.map((e) => setTimeout(e.dismiss, Math.max(0, TOAST_LIFETIME_MS - (Date.now() - e.receivedAt))));
    return () => timers.forEach(clearTimeout);
    // Re-armed only when the set of timed toasts changes.
  }, [timedKey]); // eslint-disable-line react-hooks/exhaustive-deps

  if (entries.length === 0) return null;
  const toggle = (id: string) => setExpanded((current) => toggledMember(current, id));

  return (
    <div role="status" aria-live="polite" className="fatal-toast-stack">
      {entries.map((entry) => {
        const open = expanded.has(entry.id);
        const Icon = entry.level === "error" ? AlertTriangleIcon : InfoIcon;
        return (
          <div key={entry.id} className={toastClass(entry.level)} data-level={entry.level}>
            <Icon className="fatal-toast__icon" aria-hidden />
            <div className="fatal-toast__body">
              <p className="fatal-toast__message">
                {entry.title ? <strong>{entry.title}: </strong> : null}
                {entry.message}
              </p>
              {entry.detail ? (
                <>
                  <button type="button" className="fatal-toast__details" aria-expanded={open} onClick={() => toggle(entry.id)}>
                    <ChevronDownIcon aria-hidden className={open ? "rotate-180" : undefined} />
                    {t(open ? "common.hideDetails" : "common.showDetails")}
                  </button>
                  {open ? <pre className="fatal-toast__detail">{entry.detail}</pre> : null}
                </>
              ) : null}
            </div>
            <Button variant="ghost" size="icon-xs" aria-label={t("common.dismiss")} onClick={entry.dismiss}>
              <XIcon aria-hidden />
            </Button>
          </div>
        );
      })}
    </div>
  );
}
