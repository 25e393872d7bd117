// The pictures module's settings panel, loaded on demand by the settings page.
import { PendingSettingsPanel } from "../pending-module";

export default function PicturesSettingsPanel() {
  return <PendingSettingsPanel moduleId="pictures" />;
}
