// The page's own title bar (product, page, build, status, window controls) and the status bar.
import { CopyIcon, MinusIcon, SquareIcon, XIcon } from "lucide-react";
import { useEffect, useState, type MouseEvent } from "react";
import { isDesktopRuntime } from "../host/core";
import { currentWindow } from "../host/window";
import { afterNextFrame } from "../kit/after-frame";
import { mergeClassNames } from "../kit/utils";
import type { TranslationKey } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import { cpuReading, jobDetail, locationLabel, pageTitle, type ChromeModule, type WorkerStatsReading } from "./chrome-texts";
import { BrandTitle } from "../kit/page-components";
import { NO_WINDOW_DRAG_ATTRIBUTE, armWindowDrag, windowControl, type WindowAction } from "./window-chrome";

declare const __APP_VERSION__: string;

/** The build's version, compiled in from the shell's configuration. */
export const APP_VERSION: string = typeof __APP_VERSION__ === "string" ? __APP_VERSION__ : "0.0.0";

const noDrag = { [NO_WINDOW_DRAG_ATTRIBUTE]: "" };

export interface ChromeProps {
  route: string;
  productName: string;
  modules: readonly ChromeModule[];
  hasDefaultModule: boolean;
  activeJobRoutes: ReadonlySet<string>;
  /** The engine's worker statistics for the CPU reading, with the route whose job they describe. */
  workerStats?: WorkerStatsReading;
}

function stop(event: MouseEvent) {
  event.stopPropagation();
}

/**
 * Whether the window is maximised, followed through the page's resizes (the host has no event for it).
 * The first question waits for the first drawn frame: its answer comes after that frame all the same,
 * and the call cost the frame a few milliseconds at the start.
 */
function useWindowMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let live = true;
    const refresh = () => {
      currentWindow.isMaximized().then(
        (value) => live && setMaximized(value === true),
        () => {},
      );
    };
    const cancelFirst = afterNextFrame(refresh);
    window.addEventListener("resize", refresh);
    return () => {
      live = false;
      cancelFirst();
      window.removeEventListener("resize", refresh);
    };
  }, []);
  return maximized;
}

const CONTROLS: readonly { action: WindowAction; label: TranslationKey }[] = [
  { action: "minimize", label: "chrome.minimize" },
  { action: "maximize", label: "chrome.maximize" },
  { action: "close", label: "chrome.close" },
];

export function TitleBar({ route, productName, modules, hasDefaultModule, activeJobRoutes, workerStats }: ChromeProps) {
  const t = useT();
  const maximized = useWindowMaximized();
  const active = activeJobRoutes.size > 0;
  const cpu = cpuReading(activeJobRoutes, workerStats);
  const title = pageTitle({ route, modules, hasDefaultModule, t });
  return (
    // The whole bar but its controls moves the window: a held press that moves starts a native drag (a
    // press alone does not, so the second press of a double-click still reaches the page).
    <header
      className="app-titlebar"
      aria-label={t("chrome.applicationChrome")}
      onMouseDown={(event) => armWindowDrag(event)}
      onDoubleClick={() => windowControl("maximize")}
    >
      <div className="app-titlebar__title">
        <strong className="app-titlebar__product">
          <BrandTitle>{productName}</BrandTitle>
        </strong>
        <span className="app-titlebar__page">
          {title}
        </span>
      </div>
      <div className="app-titlebar__build" aria-label={t("chrome.build", { version: APP_VERSION })}>
        {t("chrome.build", { version: APP_VERSION })}
      </div>
      <div className="app-titlebar__status" aria-label={t("chrome.applicationStatus")} data-state={active ? "active" : "ready"}>
        <span className="app-titlebar__dot" aria-hidden="true" />
        <span>{active ? t("chrome.jobsActive") : t("chrome.ready")}</span>
        {cpu ? (
          <span className="app-titlebar__cpu">
            {cpu}
          </span>
        ) : null}
      </div>
      <div className="app-titlebar__controls" aria-label={t("chrome.windowControls")} role="group" {...noDrag} onMouseDown={stop} onDoubleClick={stop}>
        {CONTROLS.map(({ action, label: key }) => {
          const label = t(key);
          return (
          <button
            key={action}
            type="button"
            className={mergeClassNames("app-titlebar__control", action === "close" && "app-titlebar__control--close")}
            aria-label={label}
            title={label}
            onMouseDown={stop}
            onClick={() => windowControl(action)}
          >
            {action === "minimize" ? <MinusIcon /> : action === "close" ? <XIcon /> : maximized ? <CopyIcon className="app-titlebar__restore" /> : <SquareIcon />}
          </button>
          );
        })}
      </div>
    </header>
  );
}

export function StatusBar({ route, modules, hasDefaultModule, activeJobRoutes }: Omit<ChromeProps, "productName" | "workerStats">) {
  const t = useT();
  const running = activeJobRoutes.size > 0;
  return (
    <footer className="app-statusbar" aria-label={t("chrome.applicationStatus")}>
      <span className="app-statusbar__text app-statusbar__location">{locationLabel({ route, modules, hasDefaultModule, t })}</span>
      <span className="app-statusbar__text app-statusbar__jobs">{jobDetail(activeJobRoutes, modules, t)}</span>
      <span className="app-statusbar__text app-statusbar__activity" data-state={running ? "active" : "idle"}>
        {running ? t("chrome.jobsRunning") : t("chrome.idle")}
      </span>
    </footer>
  );
}
