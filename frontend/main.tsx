// Entry of the page the shell shows in its window.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";

function App() {
  return (
    <main className="flex h-full flex-col items-center justify-center gap-4">
      <img src="/vorn-mark.svg" alt="" width={64} height={64} />
      <h1 className="text-3xl font-semibold tracking-tight">Vorn Suite</h1>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
