// Takes the file-manager requests the shell holds: catalog requests become catalog sources, convert
// requests are planned into jobs and handed, one at a time, to the convert wizard of their module.
// Renders nothing; mounted once by the app shell.
import { useEffect, useRef } from "react";
import { afterFirstFrame } from "../kit/after-frame";
import { publishNotification } from "../services/notifications";
import { AnalyticsEvents, captureAnalyticsEvent, readAnalyticsSettings } from "../analytics/analytics";
import { suiteProfile } from "../modules/registry";
import {
  convertRouteForModule,
  explorerTexts,
  findShippedConvertOutput,
  planExplorerConvertJobs,
  waitForExplorerConvertController,
  type ExplorerConvertController,
  EXPLORER_MODULES,
} from "../wizard/explorer-convert";
import {
  ACTION_CATALOG,
  ExplorerRequestQueue,
  acknowledgeExplorerRequest,
  classifyExplorerPaths,
  dedupeExplorerRequests,
  drainExplorerRejections,
  drainExplorerRequests,
  listenForExplorerRequests,
  type ExplorerConvertRequest,
  type ExplorerRequest,
} from "./explorer-requests";

export const BUSY_POLL_MS = 400;

/** What adding folders to the catalog answers (the catalog manifest's `addFolders`). */
export interface CatalogAddAnswer {
  added: number;
  message: string;
  cancelled?: boolean;
}
export type AddFoldersToCatalog = (folders: string[]) => Promise<CatalogAddAnswer>;

/** Request ids planned, rejected or discarded, for the life of the page. */
const handledExplorerRequests = new Set<string>();

export interface IntakeDeps {
  convertModules: readonly string[];
  hasCatalog: boolean;
  addFoldersToCatalog?: AddFoldersToCatalog;
  /** Where the folders it took are shown, opened once it has taken one. */
  addedFoldersRoute?: string;
}

const profileModules = suiteProfile.modules.map((m) => m.id as string);
// The catalog is the module whose manifest takes folders (its code loads with the first request).
const folderTaker = suiteProfile.modules.find((m) => m.addFolders);
const PROFILE_DEPS: IntakeDeps = {
  convertModules: EXPLORER_MODULES.filter((m) => profileModules.includes(m)),
  hasCatalog: folderTaker !== undefined,
  addFoldersToCatalog: folderTaker?.addFolders,
  addedFoldersRoute: folderTaker?.addedFoldersRoute,
};

const errorMessage = (error: unknown, fallback: string) => (error instanceof Error ? error.message : fallback);
const labelOf = (r: ExplorerConvertRequest) => findShippedConvertOutput(r.module, r.output.id)?.label ?? r.output.id;
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const track = (event: string, properties: Record<string, unknown>) => captureAnalyticsEvent(event, properties, readAnalyticsSettings());

/** One mount's intake: its queue, its waiting catalog requests and its processing loop. */
export class ExplorerIntake {
  readonly queue = new ExplorerRequestQueue();
  #takenCatalog = new Set<string>();
  #running = false;
  #generation = 0;

  constructor(
    private readonly deps: IntakeDeps,
    private readonly navigate: (path: string) => void,
  ) {}

  /** Stops the current loop (a request it waits with goes back to the head of the queue). */
  stop() {
    this.#generation += 1;
  }

  /**
   * Takes the shell's requests once the terms are accepted: until then they stay with the shell, so a
   * reload of the page loses none. Convert requests then wait in the queue for the rest of the
   * first-launch questions.
   */
  async drain(gates: { termsAccepted: boolean; convertReady: boolean }): Promise<void> {
    if (!gates.termsAccepted) return;
    const generation = this.#generation;
    for (const why of await drainExplorerRejections())
      publishNotification({ level: "warning", source: "File Explorer", message: "A File Explorer request could not be used and was set aside.", detail: why });
    const drained = await drainExplorerRequests();
    const convert: ExplorerConvertRequest[] = [];
    for (const r of drained) {
      if (r.action === ACTION_CATALOG) await this.#catalog(r);
      else if (this.deps.convertModules.length === 0) {
        publishNotification({ level: "warning", source: "Convert", message: explorerTexts.cannotConvert });
        this.#handled(r.requestId);
      } else if (handledExplorerRequests.has(r.requestId)) void acknowledgeExplorerRequest(r.requestId);
      else convert.push(r);
    }
    const { keep, discard } = dedupeExplorerRequests(convert);
    for (const r of discard) {
      const kept = keep.find((k) => k.paths.length === r.paths.length && k.module !== r.module);
      publishNotification({
        level: "info",
        source: "Convert",
        message: `Convert to ${labelOf(r)} skipped: the same selection goes to ${kept ? labelOf(kept) : "another format"}.`,
      });
      this.#handled(r.requestId);
    }
    const now = Date.now();
    for (const r of keep) this.queue.enqueue(r, now);
    if (gates.convertReady && generation === this.#generation) await this.run();
  }

  #handled(requestId: string) {
    handledExplorerRequests.add(requestId);
    void acknowledgeExplorerRequest(requestId);
  }

  async #catalog(request: ExplorerRequest): Promise<void> {
    if (this.#takenCatalog.has(request.requestId)) return;
    if (!this.deps.hasCatalog) {
      publishNotification({ level: "warning", source: "Catalog", message: explorerTexts.cannotCatalog });
      return void acknowledgeExplorerRequest(request.requestId);
    }
    this.#takenCatalog.add(request.requestId);
    try {
      const add = this.deps.addFoldersToCatalog;
      if (!add) throw new Error("Vorn Catalog cannot take folders in this build yet.");
      const folders = (await classifyExplorerPaths(request.paths)).filter((e) => e.kind === "folder").map((e) => e.path);
      const answer = await add(folders);
      if (answer.added > 0 && this.deps.addedFoldersRoute) this.navigate(this.deps.addedFoldersRoute);
      publishNotification({ level: answer.added > 0 ? "info" : "warning", source: "Catalog", message: answer.message });
      if (answer.added > 0) track(AnalyticsEvents.explorerCatalogAccepted, { path_count: folders.length, added_count: answer.added });
      else if (!answer.cancelled) track(AnalyticsEvents.explorerCatalogFailed, { path_count: folders.length, error_class: "no_folders" });
    } catch (error) {
      publishNotification({ level: "error", source: "Catalog", message: "Could not add the folder to Vorn Catalog.", detail: errorMessage(error, "Explorer catalog request failed.") });
      track(AnalyticsEvents.explorerCatalogFailed, { path_count: request.paths.length, error_class: "dispatch_failed" });
    }
    void acknowledgeExplorerRequest(request.requestId);
  }

  /** The processing loop: one at a time; returns at once when one runs already. */
  async run(): Promise<void> {
    if (this.#running) return;
    this.#running = true;
    const generation = this.#generation;
    const stopped = () => generation !== this.#generation;
    try {
      while (!stopped()) {
        const request = this.queue.shift();
        if (!request) return;
        if (handledExplorerRequests.has(request.requestId)) {
          void acknowledgeExplorerRequest(request.requestId);
          continue;
        }
        if (!this.deps.convertModules.includes(request.module)) {
          publishNotification({ level: "warning", source: "Convert", message: explorerTexts.cannotConvert });
          this.#handled(request.requestId);
          continue;
        }
        const putBack = await this.#convert(request, stopped);
        if (putBack) {
          if (!handledExplorerRequests.has(request.requestId)) this.queue.unshift(request, Date.now());
          return;
        }
      }
    } finally {
      this.#running = false;
    }
  }

  /** True when the loop was told to stop before the request was planned. */
  async #convert(request: ExplorerConvertRequest, stopped: () => boolean): Promise<boolean> {
    const label = labelOf(request);
    try {
      this.navigate(convertRouteForModule(request.module));
      const controller = await waitForExplorerConvertController(request.module);
      if (controller.isBusy()) publishNotification({ level: "info", source: "Convert", message: explorerTexts.queued(label) });
      if (!(await waitIdle(controller, stopped))) return true;
      const entries = await classifyExplorerPaths(request.paths);
      const plan = planExplorerConvertJobs(request, entries);
      track(AnalyticsEvents.explorerConvertAccepted, {
        request_id: request.requestId,
        module: request.module,
        output_id: request.output.id,
        path_count: request.paths.length,
        job_count: plan.jobs.length,
        skipped_unsupported: plan.skippedUnsupportedCount,
      });
      this.#handled(request.requestId);
      if (plan.jobs.length === 0) {
        if (!request.requestId.startsWith("classic-")) publishNotification({ level: "warning", source: "Convert", message: plan.noWorkMessage ?? explorerTexts.noWork(request.module, label) });
        return false;
      }
      for (const job of plan.jobs) {
        if (!(await waitIdle(controller, stopped))) return false;
        await controller.start(job, plan);
      }
      publishNotification({ level: "info", source: "Convert", message: explorerTexts.started(label) });
    } catch (error) {
      publishNotification({ level: "error", source: "Convert", message: "Could not start Convert to from File Explorer.", detail: errorMessage(error, "Explorer convert request failed.") });
      track(AnalyticsEvents.explorerConvertFailed, { module: request.module, output_id: request.output.id, path_count: request.paths.length, error_class: "dispatch_failed" });
      // A request planned before its job failed has been acknowledged already.
      if (!handledExplorerRequests.has(request.requestId)) this.#handled(request.requestId);
    }
    return false;
  }
}

/** Waits while the controller is busy; false when told to stop meanwhile. */
async function waitIdle(controller: ExplorerConvertController, stopped: () => boolean): Promise<boolean> {
  while (controller.isBusy()) {
    if (stopped()) return false;
    await sleep(BUSY_POLL_MS);
  }
  return !stopped();
}

export function ExplorerRequestIntake({
  termsAccepted,
  convertReady,
  onNavigate,
  deps = PROFILE_DEPS,
}: {
  termsAccepted: boolean;
  /** The terms are accepted and the analytics question is settled. */
  convertReady: boolean;
  onNavigate: (path: string) => void;
  deps?: IntakeDeps;
}) {
  const navigate = useRef(onNavigate);
  navigate.current = onNavigate;
  const intake = useRef<ExplorerIntake | null>(null);
  if (!intake.current) intake.current = new ExplorerIntake(deps, (path) => navigate.current(path));

  useEffect(() => {
    const current = intake.current!;
    if (deps.convertModules.length === 0 && !deps.hasCatalog) return;
    let live = true;
    let unlisten: () => void = () => undefined;
    const gates = { termsAccepted, convertReady };
    const drain = () => void current.drain(gates);
    // The shell keeps its requests until they are drained: at start they wait for the first frame.
    const cancel = afterFirstFrame(() => {
      void listenForExplorerRequests(drain).then((off) => {
        if (live) unlisten = off;
        else off();
      });
      drain();
    });
    return () => {
      live = false;
      cancel();
      unlisten();
      current.stop();
    };
  }, [termsAccepted, convertReady, deps]);
  return null;
}
