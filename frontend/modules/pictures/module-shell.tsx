// The pictures module's screens; the shell picks the screen from the route path.
import { PendingModuleShell } from "../pending-module";
import type { ModuleShellProps } from "../registry";

export default function PicturesModuleShell(props: ModuleShellProps) {
  return <PendingModuleShell moduleId="pictures" {...props} />;
}
