// The video module's settings panel, loaded on demand by the settings page.
import { PendingSettingsPanel } from "../pending-module";

export default function VideoSettingsPanel() {
  return <PendingSettingsPanel moduleId="video" />;
}
