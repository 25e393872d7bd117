// A module's settings panel, loaded on demand once per page life, with its loading and failure states.
import { Suspense, lazy, type ComponentType, type LazyExoticComponent } from "react";
import { isDesktopRuntime } from "../../host/core";
import type { ModuleManifest } from "../../modules/registry";
import { ShellErrorBoundary } from "../error-boundary";
import { useT } from "../../services/i18n-provider";

const panelCache = new Map<string, LazyExoticComponent<ComponentType>>();

function lazyPanel(manifest: ModuleManifest): LazyExoticComponent<ComponentType> {
  let panel = panelCache.get(manifest.id);
  if (!panel) {
    const load = manifest.settingsPanel!;
    panel = lazy(async () => {
      const loaded = (await load()) as unknown;
      const component =
        typeof loaded === "function" ? loaded : (loaded as { default?: unknown })?.default;
      if (typeof component !== "function" && typeof component !== "object") throw new Error(`settings panel of ${manifest.id} did not load`);
      return { default: component as ComponentType };
    });
    panelCache.set(manifest.id, panel);
  }
  return panel;
}

/** Forgets the loaded panels (tests only). */
export function resetSettingsPanelsForTests(): void {
  panelCache.clear();
}

function PanelLoadError() {
  return (
    <p role="alert" className="settings-panel-error text-sm text-destructive">
      {isDesktopRuntime()
        ? "This settings panel could not load. You can still use the other Settings sections."
        : "This settings panel is not available in the browser preview. General and Appearance settings remain available."}
    </p>
  );
}

export function ModulePanel({ manifest }: { manifest: ModuleManifest }) {
  const t = useT();
  const Panel = lazyPanel(manifest);
  return (
    <ShellErrorBoundary key={manifest.id} fallback={<PanelLoadError />}>
      <Suspense fallback={<p role="status" className="text-sm text-muted-foreground">{t("settings.loadingModule")}</p>}>
        <Panel />
      </Suspense>
    </ShellErrorBoundary>
  );
}
