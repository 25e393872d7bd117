// Entry of the page the shell shows in its window: renders AppRoot into #root in strict mode, at once (not
// in a later task), so the window shows the first screen as soon as the script has run.
import "./shell/interface-face";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./shell/app-root";
import "./index.css";

const root = document.getElementById("root");
if (!root) throw new Error("#root element missing in index.html");
const app = createRoot(root);
flushSync(() =>
  app.render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  ),
);
