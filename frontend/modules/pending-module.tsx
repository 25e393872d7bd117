// What a module's route and settings tab show until the module's own screens are installed: the
// screen's title with a note that it is not in this build yet (the settings tab: the tagline).
import { RoutePlaceholder } from "./route-placeholder";
import { moduleById, type ModuleId, type ModuleShellProps } from "./registry";

export function PendingModuleShell({ moduleId, path }: ModuleShellProps & { moduleId: ModuleId }) {
  const manifest = moduleById(moduleId);
  if (!manifest) return null;
  const current = path ?? manifest.defaultRoute;
  const route = manifest.routes.find((r) => r.path === current) ?? manifest.routes.find((r) => current.startsWith(r.path));
  return (
    <section className="contents" data-module={manifest.id} data-route={current}>
      <RoutePlaceholder title={route ? `${manifest.shortName} · ${route.label}` : manifest.displayName} icon={route?.icon ?? manifest.icon} />
    </section>
  );
}

export function PendingSettingsPanel({ moduleId }: { moduleId: ModuleId }) {
  const manifest = moduleById(moduleId);
  return manifest ? <p className="text-sm text-muted-foreground">{manifest.tagline}</p> : null;
}
