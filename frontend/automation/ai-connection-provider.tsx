// The AI connection in the page: learns from the shell whether a device is paired, and while one is,
// owns one dispatcher and one confirmation controller, polls the relay, dispatches each command and
// replies with its answer. Renders the review dialog beside the page.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { automationState } from "../flows/app-flows";
import { afterFirstFrame } from "../kit/after-frame";
import { JobsContext } from "../flows/flow-store";
import { suiteProfile } from "../modules/registry";
import type { Translator } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import { aiConnectionApi, type AiConnectionApi, type AiConnectionInfo, type AiPairingReview, type AutomationCommand } from "./ai-connection-api";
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

interface RelaySessionDeps {
  api: AiConnectionApi;
  watchdog: () => WatchdogApiHandler;
  save: (job: AutomationJob) => void;
  translator: () => Translator;
  /** True while the user's disconnect is under way: answers that arrive then change nothing. */
  disconnecting: () => boolean;
  setStatus: (status: AiConnectionStatus) => void;
  /** The relay no longer knows this device. */
  onExpired: () => void;
}

interface RelaySession {
  dispatcher: AutomationDispatcher;
  controller: AppConfirmationController;
  /** Stops polling and the review, lets running requests finish, then disconnects; once. */
  end: () => void;
}

/**
 * One connected session: a dispatcher and a review controller, and the relay polled every
 * POLL_DELAY_MS (LONG_POLL_DELAY_MS after a long poll); each command is dispatched and its answer
 * replied. A command reviewed in the app is answered without holding up the next poll.
 */
function openRelaySession({ createAutomationDispatcher, createAppConfirmationController, drainAndDisconnect }: ConnectionParts, deps: RelaySessionDeps): RelaySession {
  const { api } = deps;
  let ended = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const dispatcher = createAutomationDispatcher({
    api: api.api,
    watchdog: (service, body) => deps.watchdog()(service, body),
    save: deps.save,
    modules: suiteProfile.modules.map((m) => m.id as string),
  });
  const controller = createAppConfirmationController({
    dispatch: dispatcher.dispatch,
    native: { open: api.openConfirmation, cancel: api.cancelConfirmation, consume: api.consumeConfirmation },
    translator: deps.translator,
  });
  const end = () => {
    if (ended) return;
    ended = true;
    clearTimeout(timer);
    controller.stop();
    void drainAndDisconnect(dispatcher, api.disconnect).catch(() => {});
  };
  const answer = async (command: AutomationCommand) => {
    const answerAndReply = async () => {
      const result = await controller.dispatch(command.request, command.expires);
      if (!ended) await api.reply(command.id, result);
    };
    const request = command.request as { confirmation?: unknown } | null;
    if (request && typeof request === "object" && request.confirmation === "app") void answerAndReply().catch(() => {});
    else await answerAndReply();
  };
  const poll = async () => {
    let next = POLL_DELAY_MS;
    try {
      const reply = await api.poll();
      if (reply.longPoll === true) next = LONG_POLL_DELAY_MS;
      if (ended || deps.disconnecting()) return;
      deps.setStatus("Connected. Vorn is ready for reviewed requests.");
      if (reply.command) await answer(reply.command);
    } catch (error) {
      if (ended) return;
      if (GONE.test(textOf(error))) {
        end();
        deps.onExpired();
        return;
      }
      deps.setStatus("Connection interrupted. Requests are not replayed.");
    } finally {
      if (!ended) timer = setTimeout(() => void poll(), next);
    }
  };
  void poll();
  return { dispatcher, controller, end };
}

/** What the shell says of the connection, asked once the first screen is drawn. */
function useConnectionInfo(api: AiConnectionApi, setStatus: (status: AiConnectionStatus) => void) {
  const [info, setInfo] = useState<AiConnectionInfo>({ configured: false, connected: false });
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
  }, [api, setStatus]);
  return [info, setInfo] as const;
}

/** Keeps the last JOB_RECORDS automation jobs in the automation flow store, newest first. */
function useJobRecorder() {
  const jobs = useContext(JobsContext);
  return useCallback(
    (job: AutomationJob) => {
      if (!jobs) return;
      automationState(jobs.getStore("automation")).set("jobs", (list: unknown) => {
        const others = Array.isArray(list) ? list.filter((j) => !(j && typeof j === "object" && (j as AutomationJob).id === job.id)) : [];
        return [job, ...others].slice(0, JOB_RECORDS);
      });
    },
    [jobs],
  );
}

export function AiConnectionProvider({
  children,
  api = aiConnectionApi,
  watchdog = engineLessWatchdogHandler,
}: {
  children?: ReactNode;
  api?: AiConnectionApi;
  watchdog?: WatchdogApiHandler;
}) {
  const [status, setStatus] = useState<AiConnectionStatus>("Disconnected");
  const [info, setInfo] = useConnectionInfo(api, setStatus);
  const [controller, setController] = useState<AppConfirmationController | null>(null);
  const sessionRef = useRef<RelaySession | null>(null);
  const disconnecting = useRef(false);
  const watchdogRef = useRef(watchdog);
  watchdogRef.current = watchdog;
  const t = useT();
  const translatorRef = useRef(t);
  translatorRef.current = t;
  const save = useJobRecorder();

  useEffect(() => {
    if (!info.connected) return;
    let live = true;
    let session: RelaySession | null = null;
    loadConnectionParts().then(
      (parts) => {
        if (!live) return;
        session = openRelaySession(parts, {
          api,
          watchdog: () => watchdogRef.current,
          save,
          translator: () => translatorRef.current,
          disconnecting: () => disconnecting.current,
          setStatus,
          onExpired: () => {
            setInfo((i) => ({ ...i, connected: false }));
            setStatus("Connection expired. Connect again from your AI assistant.");
          },
        });
        sessionRef.current = session;
        setController(session.controller);
      },
      (error: unknown) => {
        if (!live) return;
        console.warn("[ai] the connection's code was not loaded", error);
        setStatus("Connection unavailable");
      },
    );
    return () => {
      live = false;
      if (!session) return;
      const ended = session;
      ended.end();
      if (sessionRef.current === ended) sessionRef.current = null;
      setController((c) => (c === ended.controller ? null : c));
    };
  }, [info.connected, api, save, setInfo]);

  const approve = useCallback(async () => {
    await api.approve();
    setInfo(await api.info());
  }, [api, setInfo]);

  const disconnect = useCallback(async () => {
    disconnecting.current = true;
    const session = sessionRef.current;
    session?.controller.stop();
    try {
      await (session ? (await loadConnectionParts()).drainAndDisconnect(session.dispatcher, api.disconnect) : api.disconnect());
      setStatus("Disconnected");
    } catch {
      setStatus("Stopped locally. Cloud revocation could not be confirmed.");
    } finally {
      setInfo((i) => ({ ...i, connected: false }));
      disconnecting.current = false;
    }
  }, [api, setInfo]);

  const value = useMemo<AiConnectionValue>(() => ({ info, status, review: api.review, approve, disconnect }), [info, status, api, approve, disconnect]);
  return (
    <AiConnectionContext.Provider value={value}>
      {children}
      <AppConfirmationDialog owner={controller} />
    </AiConnectionContext.Provider>
  );
}
