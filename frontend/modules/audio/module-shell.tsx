// The audio module's screens; the shell picks the screen from the route path.
import { PendingModuleShell } from "../pending-module";
import type { ModuleShellProps } from "../registry";

export default function AudioModuleShell(props: ModuleShellProps) {
  return <PendingModuleShell moduleId="audio" {...props} />;
}
