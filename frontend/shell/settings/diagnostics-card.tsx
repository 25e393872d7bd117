// The diagnostics card: the app data folder and the analytics diagnostics.
import { useState } from "react";
import { Button } from "../../kit/button";
import { openAppDataFolder } from "../../services/app-data";
import { useT } from "../../services/i18n-provider";
import { SettingsSectionCard } from "../../kit/page-components";

export function DiagnosticsCard() {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const open = async () => {
    if (busy) return;
    setFailed(false);
    setBusy(true);
    try {
      await openAppDataFolder();
    } catch (error) {
      console.warn("[settings] could not open the data folder", error);
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <SettingsSectionCard title={t("settings.diagnostics")} description={t("settings.diagnosticsDescription")}>
      <div className="flex flex-col items-start gap-2">
        <Button variant="outline" disabled={busy} onClick={() => void open()}>
          {busy ? t("settings.openingLogs") : t("settings.revealLogFolder")}
        </Button>
        {failed ? <p className="text-sm text-destructive">{t("settings.logsOpenFailed")}</p> : null}
      </div>
    </SettingsSectionCard>
  );
}
