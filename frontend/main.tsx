// Entry of the page the shell shows in its window: in the desktop window, first puts back the saved
// copy of the page's storage when local storage lost its last writes, then renders AppRoot into #root
// in strict mode. Nothing of the app reads storage before its first render. The shell hands the copy
// to the window's first document with its start scripts, so that start renders in this script; a
// reloaded page reads the copy through the shell first.
import "./shell/interface-face";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { isDesktopRuntime } from "./host/core";
import { afterNextFrame, holdUntilFirstFrame } from "./kit/after-frame";
import { prepareClassMerging } from "./kit/utils";
import { loadLaterEnglish } from "./services/i18n";
import { restorePageStorage, restorePageStorageFrom } from "./services/storage-mirror";
import { hostMirrorFiles, takeHandedStorageCopy } from "./services/storage-mirror-files";
import { AppRoot } from "./shell/app-root";
import "./index.css";

/** How long after the first drawn frame the class merger builds its tables (about 15 ms of work). */
const CLASS_MERGER_DELAY_MS = 300;

function render() {
  const root = document.getElementById("root");
  if (!root) throw new Error("#root element missing in index.html");
  const app = createRoot(root);
  holdUntilFirstFrame();
  flushSync(() =>
    app.render(
      <StrictMode>
        <AppRoot />
      </StrictMode>,
    ),
  );
  // The English texts the first screen does not show load once it is drawn (a screen that needs them
  // before then waits for them).
  afterNextFrame(() => void loadLaterEnglish().catch((error: unknown) => console.warn("[start] the English texts were not loaded", error)));
  // The first screen's class lists need no class merger; the next screen's do, and it is ready by then.
  afterNextFrame(prepareClassMerging, CLASS_MERGER_DELAY_MS);
}

const unread = (error: unknown) => console.warn("[start] the saved copy of the page's storage was not read", error);

if (!isDesktopRuntime()) {
  render();
} else {
  const handed = takeHandedStorageCopy();
  if (handed !== undefined) {
    try {
      restorePageStorageFrom(hostMirrorFiles, handed);
    } catch (error) {
      unread(error);
    }
    render();
  } else {
    void restorePageStorage(hostMirrorFiles).catch(unread).finally(render);
  }
}
