// Entry of the page the shell shows in its window: in the desktop window, first puts back the saved
// copy of the page's storage when local storage lost its last writes, then renders AppRoot into #root
// in strict mode. The app's modules are loaded only after that, so none of them reads storage before.
import "./shell/interface-face";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { isDesktopRuntime } from "./host/core";
import { restorePageStorage } from "./services/storage-mirror";
import "./index.css";

async function start() {
  const root = document.getElementById("root");
  if (!root) throw new Error("#root element missing in index.html");
  if (isDesktopRuntime()) {
    try {
      const { hostMirrorFiles } = await import("./services/storage-mirror-files");
      await restorePageStorage(hostMirrorFiles);
    } catch (error) {
      console.warn("[start] the saved copy of the page's storage was not read", error);
    }
  }
  const { AppRoot } = await import("./shell/app-root");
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
