// The catalog module's screens; the shell picks the screen from the route path.
import { PendingModuleShell } from "../pending-module";
import type { ModuleShellProps } from "../registry";

export default function CleanupModuleShell(props: ModuleShellProps) {
  return <PendingModuleShell moduleId="cleanup" {...props} />;
}
