// The sidecar host: mounted once above the jobs provider, it keeps the latest sidecar failure notices
// and shell notifications for the toast stack, and offers the shutdown of the clients it owns.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { subscribeNotifications, type ShellNotification } from "../services/notifications";
import { shutdownAllEngines } from "./client";
import { subscribeEngineNotices, type EngineNotice } from "./runtime";

export const ENGINE_HOST_KEEP = 8;

/** A module the host serves, known by its id (the app root passes the registered modules). */
export interface HostedModule {
  id: string;
}

/** What the host can shut down: any client with a shutdown operation. */
export interface ShutdownableClient {
  shutdown(): Promise<unknown>;
}

export interface EngineHostValue {
  fatalErrors: EngineNotice[];
  notifications: ShellNotification[];
  dismissFatal(receivedAt: number): void;
  dismissNotification(receivedAt: number): void;
  /** Registers a client under a module id (replacing an earlier one); returns the function that removes it. */
  register(moduleId: string, client: ShutdownableClient): () => void;
  shutdown(moduleId: string): Promise<void>;
  shutdownAll(): Promise<void>;
  modules: readonly HostedModule[];
}

export const EngineHostContext = createContext<EngineHostValue | null>(null);

const keepLast = <T,>(list: T[]) => (list.length > ENGINE_HOST_KEEP ? list.slice(-ENGINE_HOST_KEEP) : list);

export function EngineHostProvider({ modules, children }: { modules: readonly HostedModule[]; children?: ReactNode }) {
  const [fatalErrors, setFatalErrors] = useState<EngineNotice[]>([]);
  const [notifications, setNotifications] = useState<ShellNotification[]>([]);
  const registry = useRef(new Map<string, ShutdownableClient>());

  const operations = useMemo(() => {
    const shutdownAll = async () => {
      const clients = [...registry.current.values()];
      registry.current.clear();
      await Promise.allSettled(clients.map((c) => c.shutdown()));
    };
    return {
      dismissFatal: (receivedAt: number) => setFatalErrors((list) => list.filter((n) => n.receivedAt !== receivedAt)),
      dismissNotification: (receivedAt: number) => setNotifications((list) => list.filter((n) => n.receivedAt !== receivedAt)),
      register: (moduleId: string, client: ShutdownableClient) => {
        registry.current.set(moduleId, client);
        return () => {
          if (registry.current.get(moduleId) === client) registry.current.delete(moduleId);
        };
      },
      shutdown: async (moduleId: string) => {
        const client = registry.current.get(moduleId);
        if (!client) return;
        registry.current.delete(moduleId);
        await client.shutdown();
      },
      shutdownAll,
    };
  }, []);

  useEffect(() => {
    const stopNotifications = subscribeNotifications((n) => setNotifications((list) => keepLast([...list, n])));
    const stopNotices = subscribeEngineNotices((n) => setFatalErrors((list) => keepLast([...list, n])));
    const onUnload = () => void operations.shutdownAll();
    // Only once the page really goes (a "beforeunload" may still be answered by staying): its sidecars,
    // the module clients' included, are of no use to the next page.
    const onPageHide = (event: PageTransitionEvent) => {
      if (!event.persisted) void shutdownAllEngines();
    };
    window.addEventListener("beforeunload", onUnload);
    window.addEventListener("pagehide", onPageHide);
    return () => {
      stopNotifications();
      stopNotices();
      window.removeEventListener("beforeunload", onUnload);
      window.removeEventListener("pagehide", onPageHide);
      void operations.shutdownAll();
    };
  }, [operations]);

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
