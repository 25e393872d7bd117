// The sidecar host: mounted once above the jobs provider, it keeps the latest sidecar failure notices
// and shell notifications for the toast stack, and shuts the module clients down once the page goes.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { subscribeNotifications, type ShellNotification } from "../services/notifications";
import { markAppClosing } from "./app-closing";
import { shutdownAllEngines } from "./client";
import { subscribeEngineNotices, type EngineNotice } from "./runtime";

export const ENGINE_HOST_KEEP = 8;

/** A module the host serves, known by its id (the app root passes the registered modules). */
export interface HostedModule {
  id: string;
}

export interface EngineHostValue {
  fatalErrors: EngineNotice[];
  notifications: ShellNotification[];
  dismissFatal(receivedAt: number): void;
  dismissNotification(receivedAt: number): void;
  modules: readonly HostedModule[];
}

export const EngineHostContext = createContext<EngineHostValue | null>(null);

const keepLast = <T,>(list: T[]) => (list.length > ENGINE_HOST_KEEP ? list.slice(-ENGINE_HOST_KEEP) : list);

export function EngineHostProvider({ modules, children }: { modules: readonly HostedModule[]; children?: ReactNode }) {
  const [fatalErrors, setFatalErrors] = useState<EngineNotice[]>([]);
  const [notifications, setNotifications] = useState<ShellNotification[]>([]);

  const operations = useMemo(
    () => ({
      dismissFatal: (receivedAt: number) => setFatalErrors((list) => list.filter((n) => n.receivedAt !== receivedAt)),
      dismissNotification: (receivedAt: number) => setNotifications((list) => list.filter((n) => n.receivedAt !== receivedAt)),
    }),
    [],
  );

  useEffect(() => {
    const stopNotifications = subscribeNotifications((n) => setNotifications((list) => keepLast([...list, n])));
    const stopNotices = subscribeEngineNotices((n) => setFatalErrors((list) => keepLast([...list, n])));
    // Only once the page really goes (a "beforeunload" may still be answered by staying): its sidecars
    // are of no use to the next page. A run they drop is the page closing on it, as when the window
    // closes: left under way in its store, the next page reads it as interrupted and offers to resume it
    // (read as failed, the resume was lost after a reload).
    const onPageHide = (event: PageTransitionEvent) => {
      if (event.persisted) return;
      markAppClosing();
      void shutdownAllEngines();
    };
    window.addEventListener("pagehide", onPageHide);
    return () => {
      stopNotifications();
      stopNotices();
      window.removeEventListener("pagehide", onPageHide);
    };
  }, []);

  const value = useMemo<EngineHostValue>(
    () => ({ fatalErrors, notifications, modules, ...operations }),
    [fatalErrors, notifications, modules, operations],
  );
  return <EngineHostContext.Provider value={value}>{children}</EngineHostContext.Provider>;
}

export function useEngineHost(): EngineHostValue {
  const value = useContext(EngineHostContext);
  if (!value) throw new Error("useEngineHost: missing EngineHostProvider");
  return value;
}
