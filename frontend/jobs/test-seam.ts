// A handle for the end-to-end suite, present only while the page is driven by WebDriver: the flow
// stores, the sidecar clients and the preset library calls, so a test can start runs, read progress and
// keep presets as a screen would.
import { readTextFile } from "../host";
import type { OperationPreset } from "../presets/presets";
import type { JobsContextValue } from "../flows/flow-store";
import { moduleById } from "../modules/registry";
import type { EngineClient } from "../sidecar/client";

declare global {
  interface Window {
    __vornTest?: {
      getStore: JobsContextValue["getStore"];
      sidecar(moduleId: string): EngineClient | undefined;
      presets: {
        list(): Promise<OperationPreset[]>;
        save(preset: unknown): Promise<OperationPreset>;
        /** A preset file read in the page, as the import reads it after its dialog. */
        readFile(path: string): Promise<OperationPreset[]>;
      };
    };
  }
}

const loadPresets = () => import("../presets/presets");

export function installTestSeam(jobs: JobsContextValue): () => void {
  if (typeof window === "undefined" || typeof navigator === "undefined" || navigator.webdriver !== true) return () => {};
  const seam = {
    getStore: jobs.getStore,
    sidecar: (moduleId: string) => moduleById(moduleId)?.engine?.client?.(),
    // The preset library loads with the first call: a page not driven by WebDriver never needs it here.
    presets: {
      list: async () => (await loadPresets()).listOperationPresets(),
      save: async (preset: unknown) => (await loadPresets()).saveOperationPreset(preset as OperationPreset),
      readFile: async (path: string) => (await loadPresets()).parsePresetFileText(await readTextFile(path)),
    },
  };
  window.__vornTest = seam;
  return () => {
    if (window.__vornTest === seam) delete window.__vornTest;
  };
}
