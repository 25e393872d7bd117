// What a module's route and settings tab show until the module's own screens are installed: the
// module's name, the screen's label and its tagline, so every registered route renders.
import { PageHeader } from "../shell/page-components";
import { moduleById, type ModuleId, type ModuleShellProps } from "./registry";

export function PendingModuleShell({ moduleId, path }: ModuleShellProps & { moduleId: ModuleId }) {
  const manifest = moduleById(moduleId);
  if (!manifest) return null;
  const current = path ?? manifest.defaultRoute;
  const route = manifest.routes.find((r) => r.path === current) ?? manifest.routes.find((r) => current.startsWith(r.path));
  return (
    <section className="flex flex-col gap-4 p-6" data-module={manifest.id} data-route={current}>
      <PageHeader title={route ? `${manifest.shortName} · ${route.label}` : manifest.displayName} subtitle={manifest.tagline} />
    </section>
  );
}

export function PendingSettingsPanel({ moduleId }: { moduleId: ModuleId }) {
  const manifest = moduleById(moduleId);
  return manifest ? <p className="text-sm text-muted-foreground">{manifest.tagline}</p> : null;
}
