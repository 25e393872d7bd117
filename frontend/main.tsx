// Entry of the page the shell shows in its window: renders AppRoot into #root in strict mode.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./shell/app-root";
import "./index.css";

const root = document.getElementById("root");
if (!root) throw new Error("#root element missing in index.html");
createRoot(root).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
