// A source preview dock below a list of files: a toggle beside each file shows it in the one dock (one
// file at a time), and the player's own stop takes it away again. Where the web view cannot show the
// file, the dock shows the engine's rendition of it (the fallback the screen hands in). Each screen
// family makes its own dock with `createPreviewDock`, so two docks never share their shown file.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { MediaPreview, type PreviewFallbackLoader } from "./media-preview";
import type { PreviewKind } from "./preview-kind";

export interface PreviewDockValue {
  /** The one file shown in the dock, or null. */
  path: string | null;
  show: (path: string) => void;
  hide: () => void;
}

export interface PreviewDockOptions {
  /** How the dock shows its files. */
  kind: Exclude<PreviewKind, "office">;
  /** The dock region's accessible name. */
  label: string;
  /** The provider's name, given in the error of a dock used outside it. */
  providerName: string;
  /** Scrolls the dock into view when it shows a file. */
  scrollIntoView?: boolean;
}

export interface PreviewDockPlayerProps {
  path: string;
  compact?: boolean;
  onStop: () => void;
  fallback: PreviewFallbackLoader;
}

export interface PreviewDock {
  /** Holds the dock: what it wraps may show one file in it at a time. */
  Provider: (props: { children: ReactNode; fallback: PreviewFallbackLoader }) => ReactNode;
  /** The file that plays in the dock (and in a row of its own), stopped by its own stop. */
  Player: (props: PreviewDockPlayerProps) => ReactNode;
  useDock: () => PreviewDockValue;
  /** Whether `path` is the file shown, and the toggle that shows it (after `onOpen`) or takes it away. */
  useToggle: (path: string, onOpen?: () => void) => { shown: boolean; toggle: () => void };
}

export function createPreviewDock({ kind, label, providerName, scrollIntoView = false }: PreviewDockOptions): PreviewDock {
  const DockContext = createContext<PreviewDockValue | null>(null);

  function useDock(): PreviewDockValue {
    const value = useContext(DockContext);
    if (!value) throw new Error(`${providerName} required`);
    return value;
  }

  function useToggle(path: string, onOpen?: () => void) {
    const dock = useDock();
    const shown = dock.path === path;
    const toggle = () => {
      if (shown) dock.hide();
      else {
        onOpen?.();
        dock.show(path);
      }
    };
    return { shown, toggle };
  }

  function Player({ path, compact = true, onStop, fallback }: PreviewDockPlayerProps) {
    return <MediaPreview path={path} kind={kind} compact={compact} autoPlay onStop={onStop} engineFallback={fallback} />;
  }

  function Provider({ children, fallback }: { children: ReactNode; fallback: PreviewFallbackLoader }) {
    const [path, setPath] = useState<string | null>(null);
    const dock = useRef<HTMLDivElement>(null);
    const show = useCallback((next: string) => setPath(next), []);
    const hide = useCallback(() => setPath(null), []);
    useEffect(() => {
      if (scrollIntoView && path) dock.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
    }, [path]);
    const value = useMemo(() => ({ path, show, hide }), [path, show, hide]);
    return (
      <DockContext.Provider value={value}>
        {children}
        {path ? (
          <div ref={dock} className="preview-dock" role="region" aria-label={label}>
            <Player key={path} path={path} onStop={hide} fallback={fallback} />
          </div>
        ) : null}
      </DockContext.Provider>
    );
  }
  Provider.displayName = providerName;

  return { Provider, Player, useDock, useToggle };
}
