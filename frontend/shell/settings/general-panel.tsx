// The General tab: the AI connection, updates and file-manager cards first, then the suite-wide cards, then the only module's panel when just one module has one.
import type { ModuleManifest } from "../../modules/registry";
import { FeedbackSettingsCard } from "./feedback-card";
import { UpdatesSettingsCard } from "./updates-card";
import { ModulePanel } from "./module-panel";
import { ProductsCard } from "./products-card";
import { ResetCard } from "./reset-card";
import { DiagnosticsCard } from "./diagnostics-card";
import { AnalyticsCard } from "./analytics-card";
import { ExplorerIntegrationSettingsCard } from "./explorer-card";
import { AiConnectionSettingsCard } from "./ai-connection-card";

export function GeneralSettingsPanel({ singlePanel = null }: { singlePanel?: ModuleManifest | null }) {
  return (
    <>
      <AiConnectionSettingsCard />
      <UpdatesSettingsCard />
      <ExplorerIntegrationSettingsCard />
      <ProductsCard />
      <ResetCard />
      <DiagnosticsCard />
      <AnalyticsCard />
      <FeedbackSettingsCard />
      {singlePanel ? <ModulePanel manifest={singlePanel} /> : null}
    </>
  );
}
