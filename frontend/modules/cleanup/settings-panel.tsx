// The catalog module's settings panel, loaded on demand by the settings page.
import { PendingSettingsPanel } from "../pending-module";

export default function CleanupSettingsPanel() {
  return <PendingSettingsPanel moduleId="cleanup" />;
}
