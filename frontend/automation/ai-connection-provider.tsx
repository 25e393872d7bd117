// The AI connection in the page: learns from the shell whether a device is paired, and while one is,
// owns one dispatcher and one confirmation controller, polls the relay, dispatches each command and
// replies with its answer. Renders the review dialog beside the page.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { automationState } from "../flows/app-flows";
import { afterFirstFrame } from "../kit/after-frame";
import { JobsContext } from "../flows/flow-store";
import { suiteProfile } from "../modules/registry";
import { useT } from "../services/i18n-provider";
import { aiConnectionApi, type AiConnectionApi, type AiConnectionInfo, type AiPairingReview } from "./ai-connection-api";
import { AppConfirmationDialog } from "./confirmation-dialog";
import type { AppConfirmationController } from "./confirmations";
import type { AutomationDispatcher, AutomationJob } from "./dispatcher";
import { engineLessWatchdogHandler, type WatchdogApiHandler } from "./watchdog-bridge";

export type AiConnectionStatus =
  | "Disconnected"
  | "Connection unavailable"
  | "Connected. Vorn is ready for reviewed requests."
  | "Connection expired. Connect again from your AI assistant."
  | "Connection interrupted. Requests are not replayed."
  | "Stopped locally. Cloud revocation could not be confirmed.";

export interface AiConnectionValue {
  info: AiConnectionInfo;
  status: AiConnectionStatus;
  review: (code: string) => Promise<AiPairingReview>;
  approve: () => Promise<void>;
  disconnect: () => Promise<void>;
}

const AiConnectionContext = createContext<AiConnectionValue | null>(null);

export const useAiConnection = () => useContext(AiConnectionContext);

export const POLL_DELAY_MS = 2_000;
export const LONG_POLL_DELAY_MS = 250;
const JOB_RECORDS = 100;
const GONE = /DEVICE_UNAUTHORIZED|AI_NOT_CONNECTED/;

// The dispatcher and the review of requests load once a device is connected: the first screen needs neither.
const loadConnectionParts = () =>
  Promise.all([import("./dispatcher"), import("./confirmations")]).then(([dispatcher, confirmations]) => ({ ...dispatcher, ...confirmations }));
type ConnectionParts = Awaited<ReturnType<typeof loadConnectionParts>>;

const textOf = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");

export function AiConnectionProvider({
  children,
  api = aiConnectionApi,
  watchdog = engineLessWatchdogHandler,
}: {
  children?: ReactNode;
  api?: AiConnectionApi;
  watchdog?: WatchdogApiHandler;
}) {
  const jobs = useContext(JobsContext);
  const [info, setInfo] = useState<AiConnectionInfo>({ configured: false, connected: false });
  const [status, setStatus] = useState<AiConnectionStatus>("Disconnected");
  const [controller, setController] = useState<AppConfirmationController | null>(null);
  const dispatcherRef = useRef<AutomationDispatcher | null>(null);
  const controllerRef = useRef<AppConfirmationController | null>(null);
  const disconnecting = useRef(false);
  const watchdogRef = useRef(watchdog);
  watchdogRef.current = watchdog;
  const t = useT();
  const translatorRef = useRef(t);
  translatorRef.current = t;

  const save = useCallback(
    (job: AutomationJob) => {
      if (!jobs) return;
      automationState(jobs.getStore("automation")).set("jobs", (list: unknown) => {
        const others = Array.isArray(list) ? list.filter((j) => !(j && typeof j === "object" && (j as AutomationJob).id === job.id)) : [];
        return [job, ...others].slice(0, JOB_RECORDS);
      });
    },
    [jobs],
  );

  useEffect(() => {
    let live = true;
    // The first screen does not show the connection: at start the shell is asked once it is drawn.
    const cancel = afterFirstFrame(() =>
      api.info().then(
        (answer) => live && setInfo(answer),
        () => live && setStatus("Connection unavailable"),
      ),
    );
    return () => {
      live = false;
      cancel();
    };
  }, [api]);

  useEffect(() => {
    if (!info.connected) return;
    let ended = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stop: (() => void) | null = null;
    const start = ({ createAutomationDispatcher, createAppConfirmationController, drainAndDisconnect }: ConnectionParts) => {
      const dispatcher = createAutomationDispatcher({
        api: api.api,
        watchdog: (service, body) => watchdogRef.current(service, body),
        save,
        modules: suiteProfile.modules.map((m) => m.id as string),
      });
      const ctl = createAppConfirmationController({
        dispatch: dispatcher.dispatch,
        native: { open: api.openConfirmation, cancel: api.cancelConfirmation, consume: api.consumeConfirmation },
        translator: () => translatorRef.current,
      });
      dispatcherRef.current = dispatcher;
      controllerRef.current = ctl;
      setController(ctl);

      const end = () => {
        ended = true;
        clearTimeout(timer);
        ctl.stop();
        void drainAndDisconnect(dispatcher, api.disconnect).catch(() => {});
      };

      const poll = async () => {
        let next = POLL_DELAY_MS;
        try {
          const answer = await api.poll();
          if (answer.longPoll === true) next = LONG_POLL_DELAY_MS;
          if (ended || disconnecting.current) return;
          setStatus("Connected. Vorn is ready for reviewed requests.");
          const command = answer.command;
          if (command) {
            const answerAndReply = async () => {
              const result = await ctl.dispatch(command.request, command.expires);
              if (!ended) await api.reply(command.id, result);
            };
            const request = command.request as { confirmation?: unknown } | null;
            if (request && typeof request === "object" && request.confirmation === "app") void answerAndReply().catch(() => {});
            else await answerAndReply();
          }
        } catch (error) {
          if (ended) return;
          if (GONE.test(textOf(error))) {
            end();
            setInfo((i) => ({ ...i, connected: false }));
            setStatus("Connection expired. Connect again from your AI assistant.");
            return;
          }
          setStatus("Connection interrupted. Requests are not replayed.");
        } finally {
          if (!ended) timer = setTimeout(() => void poll(), next);
        }
      };
      void poll();

      stop = () => {
        if (!ended) end();
        if (controllerRef.current === ctl) controllerRef.current = null;
        if (dispatcherRef.current === dispatcher) dispatcherRef.current = null;
        setController((c) => (c === ctl ? null : c));
      };
    };
    let live = true;
    loadConnectionParts().then(
      (parts) => {
        if (live) start(parts);
      },
      (error: unknown) => {
        if (!live) return;
        console.warn("[ai] the connection's code was not loaded", error);
        setStatus("Connection unavailable");
      },
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [info.connected, api, save]);

  const approve = useCallback(async () => {
    await api.approve();
    setInfo(await api.info());
  }, [api]);

  const disconnect = useCallback(async () => {
    disconnecting.current = true;
    controllerRef.current?.stop();
    try {
      const dispatcher = dispatcherRef.current;
      await (dispatcher ? (await loadConnectionParts()).drainAndDisconnect(dispatcher, api.disconnect) : api.disconnect());
      setStatus("Disconnected");
    } catch {
      setStatus("Stopped locally. Cloud revocation could not be confirmed.");
    } finally {
      setInfo((i) => ({ ...i, connected: false }));
      disconnecting.current = false;
    }
  }, [api]);

  const value = useMemo<AiConnectionValue>(() => ({ info, status, review: api.review, approve, disconnect }), [info, status, api, approve, disconnect]);
  return (
    <AiConnectionContext.Provider value={value}>
      {children}
      <AppConfirmationDialog owner={controller} />
    </AiConnectionContext.Provider>
  );
}
