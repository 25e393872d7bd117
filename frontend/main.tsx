// Entry of the page the shell shows in its window: in the desktop window, first puts back the saved
// copy of the page's storage when local storage lost its last writes, then renders AppRoot into #root
// in strict mode. Nothing of the app reads storage before its first render.
import "./shell/interface-face";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { isDesktopRuntime } from "./host/core";
import { restorePageStorage } from "./services/storage-mirror";
import { hostMirrorFiles } from "./services/storage-mirror-files";
import { AppRoot } from "./shell/app-root";
import "./index.css";

async function start() {
  const root = document.getElementById("root");
  if (!root) throw new Error("#root element missing in index.html");
  if (isDesktopRuntime()) {
    try {
      await restorePageStorage(hostMirrorFiles);
    } catch (error) {
      console.warn("[start] the saved copy of the page's storage was not read", error);
    }
  }
  const app = createRoot(root);
  flushSync(() =>
    app.render(
      <StrictMode>
        <AppRoot />
      </StrictMode>,
    ),
  );
}

void start();
