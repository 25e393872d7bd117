// Entry of the page the shell shows in its window.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ExclusiveMediaPlayback } from "./shell/exclusive-playback";
import { I18nProvider } from "./shell/i18n-provider";
import { BrandTitle } from "./shell/page-components";
import { ThemeProvider } from "./shell/theme-provider";
import "./index.css";

function App() {
  return (
    <main className="flex h-full flex-col items-center justify-center gap-5">
      <img src="/vorn-mark.svg" alt="" width={72} height={72} className="drop-shadow-[0_8px_24px_rgb(63_134_245/0.35)]" />
      <BrandTitle as="h1" tone="hero">
        Vorn Suite
      </BrandTitle>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nProvider>
      <ThemeProvider defaultColorMode="dark">
        <ExclusiveMediaPlayback />
        <App />
      </ThemeProvider>
    </I18nProvider>
  </StrictMode>,
);
