// The close guard: takes every close request of the main window, asks the user while jobs are
// unfinished, then saves pending flow state, stops every sidecar within a fixed budget and destroys the
// window itself. The framework never closes the window by its default handling while this listens.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { isDesktopRuntime } from "../host/core";
import { listen } from "../host/event";
import { afterFirstFrame } from "../kit/after-frame";
import { currentWindow } from "../host/window";
import {
  AlertDialog,
  AlertDialogClose,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogPopup,
  AlertDialogTitle,
  Button,
} from "../kit";
import { formatCount } from "../kit/utils";
import { suiteProfile } from "../modules/registry";
import { shutdownAllEngines } from "../sidecar/client";
import { flushPendingFlowSaves } from "../flows/flow-persistence";
import { flushPageStorage } from "../services/storage-mirror";
import { markAppClosing } from "../sidecar/app-closing";
import type { JobEntry } from "./derive";
import "./jobs.css";

export const CLOSE_TEARDOWN_BUDGET_MS = 5_000;
/** How long the close waits for the page's storage to be on the disk. */
export const CLOSE_SAVE_BUDGET_MS = 3_000;
export const CLOSE_REQUESTED_EVENT = "vorn://close-requested";
export const JOB_CHECK_FAILED = "Job status could not be checked.";
export const CLOSE_FAILED = "The app could not close. Check your jobs before trying again.";

export type CloseGuardState =
  | { phase: "idle" }
  | { phase: "review"; jobs: JobEntry[]; updated: boolean }
  | { phase: "closing" }
  | { phase: "error"; message: string };

/** What the guard does to the outside world; the page's own by default. */
export interface CloseGuardEffects {
  /** Subscribes to the window's close requests; resolves with the unsubscribe function. */
  onCloseRequested(handler: () => void): Promise<() => void>;
  /** Every shutdown to run, each started on its own. */
  shutdowns(): (() => unknown)[];
  /** Writes pending state before the window goes; the close waits for it, within `CLOSE_SAVE_BUDGET_MS`. */
  flushSaves(): void | Promise<void>;
  destroyWindow(): Promise<unknown>;
  budgetMs: number;
  enabled: boolean;
}

/** Same jobs: same length and, position by position, the same id, title, bucket and run key. */
export function sameJobList(a: readonly JobEntry[], b: readonly JobEntry[]): boolean {
  return a.length === b.length && a.every((job, i) => job.id === b[i].id && job.title === b[i].title && job.bucket === b[i].bucket && Object.is(job.runKey, b[i].runKey));
}

const IDLE: CloseGuardState = { phase: "idle" };

/** Runs every shutdown on its own and waits for all of them, or for the budget, whichever comes first. */
export async function runTeardown(shutdowns: (() => unknown)[], budgetMs: number, what = "sidecar teardown"): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const settled = Promise.allSettled(shutdowns.map((shutdown) => Promise.resolve().then(shutdown)));
    const outOfTime = new Promise<"timeout">((resolve) => {
      timer = setTimeout(() => resolve("timeout"), budgetMs);
    });
    if ((await Promise.race([settled, outOfTime])) === "timeout") console.warn(`[shell] ${what} exceeded ${budgetMs}ms`);
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}

export function useCloseGuard(getJobs: () => JobEntry[], effects: CloseGuardEffects) {
  const [state, setStateValue] = useState<CloseGuardState>(IDLE);
  const stateRef = useRef<CloseGuardState>(IDLE);
  const mounted = useRef(true);
  const getJobsRef = useRef(getJobs);
  getJobsRef.current = getJobs;
  const effectsRef = useRef(effects);
  effectsRef.current = effects;

  const setState = useCallback((next: CloseGuardState) => {
    stateRef.current = next;
    if (mounted.current) setStateValue(next);
  }, []);

  const checkJobs = useCallback((): JobEntry[] | null => {
    try {
      return getJobsRef.current();
    } catch (error) {
      console.error("[shell] could not check jobs before closing", error);
      setState({ phase: "error", message: JOB_CHECK_FAILED });
      return null;
    }
  }, [setState]);

  const teardown = useCallback(async () => {
    setState({ phase: "closing" });
    const fx = effectsRef.current;
    // The runs the shutdown cuts off stay under way in their stores: read as interrupted at the next start.
    markAppClosing();
    try {
      await runTeardown(fx.shutdowns(), fx.budgetMs);
      const saved = Promise.resolve()
        .then(() => fx.flushSaves())
        .catch((error: unknown) => console.warn("[shell] could not save pending job state before closing", error));
      await runTeardown([() => saved], CLOSE_SAVE_BUDGET_MS, "saving the page's state");
      await fx.destroyWindow();
    } catch (error) {
      console.error("[shell] window close failed", error);
      markAppClosing(false);
      setState({ phase: "error", message: CLOSE_FAILED });
    }
  }, [setState]);

  const onCloseRequested = useCallback(() => {
    if (!mounted.current || stateRef.current.phase !== "idle") return;
    const jobs = checkJobs();
    if (jobs === null) return;
    if (jobs.length > 0) setState({ phase: "review", jobs, updated: false });
    else void teardown();
  }, [checkJobs, setState, teardown]);

  useEffect(() => {
    mounted.current = true;
    if (!effects.enabled) return () => {
      mounted.current = false;
    };
    let unsubscribe: (() => void) | null = null;
    let unmounted = false;
    // No job runs before the first frame: at start the guard listens once that is drawn.
    const cancel = afterFirstFrame(() =>
      effectsRef.current.onCloseRequested(() => onCloseRequested()).then(
        (stop) => {
          if (unmounted) stop();
          else unsubscribe = stop;
        },
        (error) => console.error("[shell] failed to register window close listener", error),
      ),
    );
    return () => {
      unmounted = true;
      cancel();
      mounted.current = false;
      unsubscribe?.();
    };
  }, [effects.enabled, onCloseRequested]);

  const keepOpen = useCallback(() => {
    if (stateRef.current.phase !== "closing") setState(IDLE);
  }, [setState]);

  // Bound to this render's state: a press from an older render (the list changed meanwhile) is ignored.
  const renderedState = state;
  const confirmClose = useCallback(() => {
    const current = stateRef.current;
    if (current !== renderedState || (current.phase !== "review" && current.phase !== "error")) return;
    const jobs = checkJobs();
    if (jobs === null) return;
    if (current.phase === "review" && !sameJobList(jobs, current.jobs)) setState({ phase: "review", jobs, updated: true });
    else if (current.phase === "error" && jobs.length > 0) setState({ phase: "review", jobs, updated: true });
    else void teardown();
  }, [renderedState, checkJobs, setState, teardown]);

  return { state, keepOpen, confirmClose };
}

// --- the page's effects ---------------------------------------------------------------------------------

export function usePageCloseEffects(): CloseGuardEffects {
  const [enabled] = useState(() => isDesktopRuntime());
  return {
    enabled,
    budgetMs: CLOSE_TEARDOWN_BUDGET_MS,
    onCloseRequested: (handler) => listen(CLOSE_REQUESTED_EVENT, () => handler()),
    shutdowns: () => [() => shutdownAllEngines()],
    flushSaves: () => {
      flushPendingFlowSaves();
      return flushPageStorage();
    },
    destroyWindow: () => currentWindow.destroy(),
  };
}

// --- the dialog -------------------------------------------------------------------------------------------

const productName = suiteProfile.productName;
const noun = (count: number) => (count === 1 ? "job" : "jobs");

export function CloseGuardDialog({ getJobs, effects }: { getJobs: () => JobEntry[]; effects?: CloseGuardEffects }) {
  const pageEffects = usePageCloseEffects();
  const { state, keepOpen, confirmClose } = useCloseGuard(getJobs, effects ?? pageEffects);
  const keepRef = useRef<HTMLButtonElement>(null);
  const open = state.phase !== "idle";
  const updated = state.phase === "review" && state.updated;
  // The dialog is built once a close request first opens it (a closed dialog shows nothing, and
  // building it took the first screen a few milliseconds); it stays for its closing transitions.
  const [built, setBuilt] = useState(open);
  if (open && !built) setBuilt(true);

  useEffect(() => {
    if (updated) keepRef.current?.focus();
  }, [updated, state]);

  if (!built && !open) return null;

  const onConfirm = (event: MouseEvent<HTMLButtonElement>) => {
    if (event.detail > 1) return; // the second click of a double click
    confirmClose();
  };

  let title: string;
  let description: string;
  let confirm: { label: string; variant: "destructive" | "outline" } | null = null;
  const jobs = state.phase === "review" ? state.jobs : [];
  const count = formatCount(jobs.length);
  if (state.phase === "closing" || state.phase === "idle") {
    title = `Closing ${productName}`;
    description = "Stopping background processes.";
  } else if (state.phase === "error") {
    title = `Could not close ${productName}`;
    description = state.message;
    confirm = { label: "Try closing again", variant: "outline" };
  } else if (jobs.length > 0) {
    title = `Close with ${count} unfinished ${noun(jobs.length)}?`;
    description = "Closing interrupts the jobs below. Keep the app open to preserve their progress.";
    confirm = { label: `Close and interrupt ${count} ${noun(jobs.length)}`, variant: "destructive" };
  } else {
    title = "The jobs have finished";
    description = `You can close ${productName} or keep it open.`;
    confirm = { label: "Close app", variant: "outline" };
  }

  return (
    <AlertDialog
      open={open}
      onOpenChange={(next) => {
        if (!next) keepOpen();
      }}
    >
      <AlertDialogPopup className="close-guard" initialFocus={keepRef}>
        <AlertDialogHeader>
          <AlertDialogTitle>{title}</AlertDialogTitle>
          <AlertDialogDescription>{description}</AlertDialogDescription>
          {updated && jobs.length > 0 ? (
            <p role="status" className="close-guard__changed">
              The job list changed. Review it before closing.
            </p>
          ) : null}
        </AlertDialogHeader>
        {jobs.length > 0 ? (
          <ul aria-label="Unfinished jobs" className="close-guard__jobs">
            {jobs.map((job) => (
              <li key={job.id} className="close-guard__job">
                <span className="close-guard__job-title">
                  {job.moduleName} · {job.title}
                </span>
                <span className="close-guard__job-detail">{job.detail}</span>
              </li>
            ))}
          </ul>
        ) : null}
        {state.phase === "closing" ? null : (
          <AlertDialogFooter>
            <AlertDialogClose render={<Button variant="outline" ref={keepRef} />}>Keep app open</AlertDialogClose>
            {confirm ? (
              <Button variant={confirm.variant} onClick={onConfirm}>
                {confirm.label}
              </Button>
            ) : null}
          </AlertDialogFooter>
        )}
      </AlertDialogPopup>
    </AlertDialog>
  );
}
