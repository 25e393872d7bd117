// Convert engines held for the page's whole life rather than by the screen that shows them: a run
// started on one keeps its listeners, its plans and its rows whatever page the user moves to, and its
// end (the result, or its failure) is written to its flow store whether or not its screen is shown.
// A screen takes its module's engine with `useHeldConvertEngine`; what the engine reads of the screen
// at run time (settings, targets) is handed over on every render and read through `live()`.
import { createContext, useContext } from "react";
import { convertState } from "../../flows/convert-state";
import type { FlowStore } from "../../flows/flow-store";
import { appClosing } from "../../sidecar/app-closing";
import type { ConvertRunResult } from "../records";
import type { ConvertEngine } from "./convert-engine-contract";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * Writes the end of every run of `store` that `engine` reports: "batch-complete" as the run's result,
 * "run-failed" as its error (on the results, with no result of its own), each only for the attempt the store is running (`runAttemptId`), and once.
 * While the window closes, a run cut off by the engines' shutdown is left under way in the store, so
 * that it is read as interrupted (and resumed) at the next start rather than as failed.
 */
export function writeRunEnds(engine: Pick<ConvertEngine, "onEvent">, store: FlowStore): () => void {
  return engine.onEvent((event, payload) => {
    if (event !== "batch-complete" && event !== "run-failed") return;
    const p = isObject(payload) ? payload : {};
    const attemptId = typeof p.attemptId === "string" ? p.attemptId : "";
    const state = convertState(store);
    if (!attemptId || state.get("runAttemptId") !== attemptId) return;
    const shown: unknown = state.get("runResult");
    if (isObject(shown) && shown.attemptId === attemptId) return;
    if (event === "run-failed") {
      if (appClosing()) return;
      // A run that ended without a result (its engine ended under it) is shown on the results, which
      // name the error as the reason it stopped.
      store.setMany({ runtimeError: String(p.message ?? "The conversion stopped without a result."), runResult: null, isCancellingConversion: false, isProgressPaused: false, step: "results" });
      return;
    }
    const result = p as unknown as ConvertRunResult & { interruptedReason?: unknown };
    if (appClosing() && result.interruptedReason === "shutdown") return;
    // An answer that counts no file at all is no success: the results say what was sent and what came back.
    const noWork = result.noWorkDiagnostic ? `The converter reported no work at all. Diagnostic: ${JSON.stringify(result.noWorkDiagnostic)}` : null;
    store.setMany({ runResult: noWork ? { ...result, fatalMessage: noWork } : result, runCancelled: result.cancelled === true, isCancellingConversion: false, isProgressPaused: false, step: "results", ...(noWork ? { runtimeError: noWork } : {}) });
  });
}

interface Held {
  owner: object;
  store: FlowStore;
  engine: ConvertEngine;
  live: { current: unknown };
  off: () => void;
}

/** The engines of the page, by key (a module's flow and operation); each with its store's run-end writer. */
export class HeldConvertEngines {
  readonly #held = new Map<string, Held>();
  readonly #engines = new WeakSet<ConvertEngine>();

  /**
   * The engine held under `key`, made by `make` the first time (or when its client `owner` or its store
   * changed); `live` is what it reads of the screen now.
   */
  hold<L>(key: string, owner: object, store: FlowStore, live: L, make: (live: () => L) => ConvertEngine): ConvertEngine {
    let held = this.#held.get(key);
    if (!held || held.owner !== owner || held.store !== store) {
      held?.off();
      const box = { current: live as unknown };
      const engine = make(() => box.current as L);
      held = { owner, store, engine, live: box, off: writeRunEnds(engine, store) };
      this.#engines.add(engine);
      this.#held.set(key, held);
    }
    held.live.current = live;
    return held.engine;
  }

  /** Whether `engine` is held here (its runs' ends are written by the hold, not by the screen). */
  holds(engine: ConvertEngine): boolean {
    return this.#engines.has(engine);
  }

  /** Lets every engine go (a test's page ending). */
  release(): void {
    for (const held of this.#held.values()) held.off();
    this.#held.clear();
  }
}

/** The page's engines: they live as long as the page. */
export const pageConvertEngines = new HeldConvertEngines();

const HeldEnginesContext = createContext<HeldConvertEngines>(pageConvertEngines);
/** Another set of held engines for what is rendered below (a test's own). */
export const HeldConvertEnginesProvider = HeldEnginesContext.Provider;

export function useHeldConvertEngines(): HeldConvertEngines {
  return useContext(HeldEnginesContext);
}

/** The module's engine held under `key` for the page's life (see `HeldConvertEngines.hold`). */
export function useHeldConvertEngine<L>(key: string, owner: object, store: FlowStore, live: L, make: (live: () => L) => ConvertEngine): ConvertEngine {
  return useHeldConvertEngines().hold(key, owner, store, live, make);
}
