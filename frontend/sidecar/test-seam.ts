// A handle for the end-to-end suite, present only while the page is driven by WebDriver: the flow
// stores and the sidecar clients, so a test can start runs and read progress as a screen would.
import type { GuardedAudioSidecarClient } from "./audio-provider";
import type { JobsContextValue } from "./flow-store";
import { getOrganizeSidecar, getPicturesSidecar, getVideoSidecar } from "./module-clients";

declare global {
  interface Window {
    __vornTest?: {
      getStore: JobsContextValue["getStore"];
      sidecar(moduleId: "pictures" | "video" | "cleanup"): ReturnType<typeof getVideoSidecar>;
      audio: GuardedAudioSidecarClient | null;
    };
  }
}

export function installTestSeam(jobs: JobsContextValue, audio: GuardedAudioSidecarClient | null): () => void {
  if (typeof window === "undefined" || typeof navigator === "undefined" || navigator.webdriver !== true) return () => {};
  const seam = {
    getStore: jobs.getStore,
    sidecar: (moduleId: "pictures" | "video" | "cleanup") =>
      moduleId === "pictures" ? getPicturesSidecar() : moduleId === "video" ? getVideoSidecar() : getOrganizeSidecar(),
    audio,
  };
  window.__vornTest = seam;
  return () => {
    if (window.__vornTest === seam) delete window.__vornTest;
  };
}
