// The sidecar host: mounted once above the jobs provider, it keeps the latest sidecar failure notices
// and shell notifications for the toast stack, and shuts the module clients down once the page goes.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { subscribeNotifications, type ShellNotification } from "../services/notifications";
import { shutdownAllSidecars } from "./client";
import { subscribeSidecarNotices, type SidecarNotice } from "./runtime";

export const SIDECAR_HOST_KEEP = 8;

/** A module the host serves, known by its id (the app root passes the registered modules). */
export interface HostedModule {
  id: string;
}

export interface SidecarHostValue {
  fatalErrors: SidecarNotice[];
  notifications: ShellNotification[];
  dismissFatal(receivedAt: number): void;
  dismissNotification(receivedAt: number): void;
  modules: readonly HostedModule[];
}

export const SidecarHostContext = createContext<SidecarHostValue | null>(null);

const keepLast = <T,>(list: T[]) => (list.length > SIDECAR_HOST_KEEP ? list.slice(-SIDECAR_HOST_KEEP) : list);

export function SidecarHostProvider({ modules, children }: { modules: readonly HostedModule[]; children?: ReactNode }) {
  const [fatalErrors, setFatalErrors] = useState<SidecarNotice[]>([]);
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
    const stopNotices = subscribeSidecarNotices((n) => setFatalErrors((list) => keepLast([...list, n])));
    // Only once the page really goes (a "beforeunload" may still be answered by staying): its sidecars
    // are of no use to the next page.
    const onPageHide = (event: PageTransitionEvent) => {
      if (!event.persisted) void shutdownAllSidecars();
    };
    window.addEventListener("pagehide", onPageHide);
    return () => {
      stopNotifications();
      stopNotices();
      window.removeEventListener("pagehide", onPageHide);
    };
  }, []);

  const value = useMemo<SidecarHostValue>(
    () => ({ fatalErrors, notifications, modules, ...operations }),
    [fatalErrors, notifications, modules, operations],
  );
  return <SidecarHostContext.Provider value={value}>{children}</SidecarHostContext.Provider>;
}

export function useSidecarHost(): SidecarHostValue {
  const value = useContext(SidecarHostContext);
  if (!value) throw new Error("useSidecarHost: missing SidecarHostProvider");
  return value;
}
