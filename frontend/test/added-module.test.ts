// A converting module added the way the registry describes it: its line in the module list and its
// entry in the formats vocabulary, nothing else. The Watchdog's records, screens and runs, the engine
// lock and the Explorer settings card must take it from its manifest, with its own name in every language.
import { describe, expect, it, vi } from "vitest";
import { FlowStore } from "../flows/flow-store";
import { RunHistory } from "../flows/run-history";
import type { WatchConversion, WatchEngine, WatchFile } from "../modules/registry";
import { explorerCardDescription } from "../shell/settings/explorer-card";
import { explorerTexts } from "../wizard/explorer-convert";
import { convertLockLabel, createEngineLock } from "../sidecar/engine-lock";
import { translate, registerTranslations, type TranslationKey } from "../services/i18n";
import { manifestWatchEngines } from "../watchdog/conversions";
import { WatchdogEngine } from "../watchdog/watch-runner";
import { createDefaultWatch, normalizeWatch, validateWatchForRun, WATCH_MODULES, type Watch, type WatchModule } from "../watchdog/model";
import { createMemoryWatchdogPersistence } from "../watchdog/persistence";
import { isNonDestructiveWatch } from "../watchdog/api";
import { conflictOf, moduleLabel, offeredWatchModules, withConflict, withModule } from "../watchdog/screens/editor-state";
import { watchdogMessage } from "../watchdog/screens/messages";
import { formatFilterHelp } from "../watchdog/screens/watch-plan-editor";

const SCORES = "scores" as WatchModule;

/** The module's engine: what it was sent, and whether the page has it. */
const scoresEngine = vi.hoisted(() => ({ sent: [] as unknown[][], available: true }));

vi.mock("../formats/formats.generated", async (importOriginal) => {
  const real = await importOriginal<typeof import("../formats/formats.generated")>();
  return {
    ...real,
    FORMAT_MODULES: [...real.FORMAT_MODULES, "scores"],
    MODULE_FORMAT_INPUTS: { ...real.MODULE_FORMAT_INPUTS, scores: { musicxml: ["musicxml", "mxl"], midi: ["mid"] } },
    MODULE_EXTENSIONS: { ...real.MODULE_EXTENSIONS, scores: ["musicxml", "mxl", "mid"] },
    MODULE_MEDIA_TYPES: { ...real.MODULE_MEDIA_TYPES, scores: "score" },
    // As the generator writes an entry without a file noun of its own or claims: its media type, none.
    MODULE_FILE_NOUNS: { ...real.MODULE_FILE_NOUNS, scores: "score" },
    MODULE_EXPLORER_CLAIMS: { ...real.MODULE_EXPLORER_CLAIMS, scores: [] },
  };
});

vi.mock("../modules/registry", async (importOriginal) => {
  const real = await importOriginal<typeof import("../modules/registry")>();
  const { nameEngineModules } = await import("../sidecar/engine-lock");
  const scores = {
    id: "scores",
    displayName: "Vorn Score",
    shortName: "Score",
    accentColor: "var(--primary)",
    icon: () => null,
    tagline: "Convert sheet music.",
    routes: [],
    defaultRoute: "/scores/convert",
    nameKey: "module.scores",
    enabledByDefault: true,
    flows: [],
    jobs: [],
    convert: {
      flows: ["scores.convert"],
      watchControls: async () => ({ default: () => null }),
      watch: {
        prepare: () => ({}),
        run: () => ({}),
        expectedOutputs: (plan: unknown) => ({ count: (plan as { formats: string[] }).formats.length, formats: null }),
        defaultPlan: () => ({ formats: ["pdf"], engraving: { staffSize: 7 }, onConflict: "rename" }),
        normalizePlan: (plan: Record<string, unknown>) => ({ ...plan, onConflict: real.watchConflictPolicy(plan.onConflict), formats: real.watchTextList(plan.formats) }),
        hasOutputs: (plan: unknown) => real.watchTextList((plan as { formats?: unknown }).formats).length > 0,
        conflictPolicies: (plan: unknown) => [(plan as { onConflict?: string }).onConflict ?? "overwrite"],
        withConflictPolicy: (plan: Record<string, unknown>, onConflict: string) => ({ ...plan, onConflict }),
        // Its engine plans a batch and converts each file of it to a PDF beside the others.
        engine: (): WatchEngine | null => {
          if (!scoresEngine.available) return null;
          let planned: string[] = [];
          return {
            async plan(watch: WatchConversion, files: readonly WatchFile[]) {
              planned = files.map((f) => f.path);
              scoresEngine.sent.push(["plan", watch.output.folder, planned]);
              return { planId: "score-plan", rowCount: planned.length, readyRowCount: planned.length, pendingConflictCount: 0, droppedSources: [], rows: [] };
            },
            async run(_watch: WatchConversion, planId: string, attemptId: string) {
              scoresEngine.sent.push(["run", planId, attemptId]);
              return { cancelled: false, rows: async () => planned.map((source) => ({ source, status: "completed", outputs: [source.replace("/in/", "/out/").replace(/\.\w+$/, ".pdf")] })) };
            },
            cancel: async () => ({}),
            onProgress: () => () => {},
            skipsRows: false,
          };
        },
      },
    },
  };
  const modules = [...real.registeredModules, scores] as unknown as typeof real.registeredModules;
  // What the registry does for every module it lists.
  nameEngineModules(modules);
  return {
    ...real,
    registeredModules: modules,
    moduleIds: modules.map((m) => m.id),
    suiteProfile: { ...real.suiteProfile, modules },
    moduleById: (id: string | null | undefined) => modules.find((m) => m.id === id),
  };
});

registerTranslations("scores-test", {
  en: { "module.scores": "Sheet music" },
  es: { "module.scores": "Partituras" },
  de: { "module.scores": "Noten" },
  fr: { "module.scores": "Partitions" },
  "pt-BR": { "module.scores": "Partituras" },
  ja: { "module.scores": "楽譜" },
  ml: { "module.scores": "സംഗീതലിപി" },
});

const tr = (locale: string) => (key: TranslationKey, values?: Readonly<Record<string, string | number>>) => translate(locale, key, values);

describe("a converting module added by its registry line and its formats entry", () => {
  it("is taken by the Watchdog, the engine lock and the settings card from its manifest", () => {
    const fresh = createDefaultWatch(SCORES, "2026-01-01T00:00:00.000Z");
    const second = createDefaultWatch(SCORES);
    (second.output.plan as unknown as { engraving: { staffSize: number } }).engraving.staffSize = 9;
    const stored = { ...fresh, enabled: true, output: { ...fresh.output, plan: { formats: ["pdf", 3, "png"], onConflict: "explode" } } } as unknown as Watch;
    const emptied = { ...fresh, output: { ...fresh.output, plan: { formats: [] } } } as unknown as Watch;
    const picked = withModule(createDefaultWatch("audio"), SCORES);

    const cases: [string, unknown, unknown][] = [
      ["offered to a watch", [WATCH_MODULES.includes(SCORES), offeredWatchModules(["scores", "cleanup"])], [true, ["scores"]]],
      ["default plan", fresh.output.plan, { formats: ["pdf"], engraving: { staffSize: 7 }, onConflict: "rename" }],
      ["no two watches share a plan record", (fresh.output.plan as unknown as { engraving: { staffSize: number } }).engraving.staffSize, 7],
      ["default input formats", fresh.input.includeFormats, ["musicxml", "midi"]],
      ["stored plan brought back into its sets", [normalizeWatch(stored).module, normalizeWatch(stored).enabled, normalizeWatch(stored).output.plan], ["scores", true, { formats: ["pdf", "png"], onConflict: "overwrite" }]],
      ["a plan with no output cannot run", validateWatchForRun(emptied).errors.includes("Choose at least one output format."), true],
      // What the editor's conflict choice sets, and whether the AI connection may run the watch.
      ["the conflict choice", [conflictOf(fresh), conflictOf(withConflict(fresh, "skip")), isNonDestructiveWatch(fresh), isNonDestructiveWatch(withConflict(fresh, "skip"))], ["rename", "skip", false, true]],
      ["picking the module in the editor", [picked.module, picked.output.plan, picked.input.includeFormats], ["scores", { formats: ["pdf"], engraving: { staffSize: 7 }, onConflict: "rename" }, ["musicxml", "midi"]]],
      ["its name in the Watchdog", [moduleLabel(tr("en"), "scores"), moduleLabel(tr("ja"), "scores"), moduleLabel(tr("de"), "pictures")], ["Sheet music", "楽譜", "Bilder"]],
      ["the input format filter's help", [formatFilterHelp(tr("fr"), "scores"), formatFilterHelp(tr("en"), "video")], ["Les analyses de dossiers ne retiennent que ces formats (Partitions).", "Folder scans only pick up these video containers."]],
      ["a file-manager job with nothing to convert", [explorerTexts.noWork("scores" as never, "PDF"), explorerTexts.noWork("pictures", "JPEG")], ["No supported score files to convert to PDF.", "No supported picture files to convert to JPEG."]],
      ["the engine lock's holder", [convertLockLabel("scores"), convertLockLabel("pictures")], ["Score Convert", "Picture Convert"]],
      // The platform's own sentence (File Explorer or the Linux file managers), with the module's name in it.
      ["the settings card when it is the only converting module", explorerCardDescription({ convertModules: ["scores"], catalog: false }, tr("de")).includes("Dateien für Noten"), true],
    ];
    for (const [what, actual, expected] of cases) expect(actual, what).toEqual(expected);
  });

  it("runs its watches through its own engine, and names it when the engine is not there", async () => {
    const watch = createDefaultWatch(SCORES);
    watch.name = "Scores inbox";
    watch.input.folders = ["/in"];
    watch.output.folder = "/out";
    const run = async () => {
      const store = new FlowStore();
      const saved = new Map<string, string>();
      const engine = new WatchdogEngine({
        persistence: createMemoryWatchdogPersistence([watch]),
        scanner: { listCandidates: async () => ["/in/a.mxl", "/in/b.mid"].map((path) => ({ path, size: 5, mtimeMs: 1, identity: { dev: 1, ino: path.length, birthtimeMs: 1 } })) },
        watchEngine: manifestWatchEngines(),
        gate: createEngineLock(),
        store,
        runHistory: new RunHistory({ get: (k) => saved.get(k) ?? null, set: (k, v) => void saved.set(k, v) }),
        reportRunFailed: () => {},
      });
      await engine.hydrate();
      return { record: await engine.runNow(watch.id), attempt: store.get("runAttemptId", "") };
    };

    const { record, attempt } = await run();
    expect(record).toMatchObject({ status: "succeeded", fileCount: 2, successCount: 2, failCount: 0 });
    expect(scoresEngine.sent).toEqual([
      ["plan", "/out", ["/in/a.mxl", "/in/b.mid"]],
      ["run", "score-plan", attempt],
    ]);

    scoresEngine.available = false;
    const { record: refused } = await run();
    expect(refused).toMatchObject({ status: "failed", errorSummary: "The Sheet music engine is not available." });
    expect([watchdogMessage(tr("ja"), refused.errorSummary!), watchdogMessage(tr("de"), refused.errorSummary!)]).toEqual(["楽譜のエンジンを利用できません。", "Die Engine für Noten ist nicht verfügbar."]);
  });
});
