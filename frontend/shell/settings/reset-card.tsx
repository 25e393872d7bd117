// The card that clears one module's stored preferences.
import { useEffect, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { Select, SelectItem, SelectPopup, SelectTrigger, SelectValue } from "../../kit/select";
import { registeredModules } from "../../modules/registry";
import { useT } from "../../services/i18n-provider";
import { SettingsSectionCard } from "../../kit/page-components";
import { resetModuleSettings } from "./module-names";

const RESET_DONE_MS = 1500;

export function ResetCard() {
  const t = useT();
  const [chosen, setChosen] = useState<string | null>(registeredModules[0]?.id ?? null);
  // What the last reset did: cleared stored preferences, or found none.
  const [done, setDone] = useState<"reset" | "nothing" | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const items = Object.fromEntries(registeredModules.map((m) => [m.id, m.displayName]));
  const reset = () => {
    if (!chosen) return;
    setDone(resetModuleSettings(chosen) > 0 ? "reset" : "nothing");
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setDone(null), RESET_DONE_MS);
  };
  return (
    <SettingsSectionCard title={t("settings.resetTitle")} description={t("settings.resetDescription")}>
      <div className="flex flex-wrap items-center gap-3">
        <Select items={items} value={chosen} onValueChange={(value) => setChosen((value as string | null) ?? null)}>
          <SelectTrigger aria-label={t("settings.resetModule")} className="sm:max-w-64">
            <SelectValue placeholder={t("settings.chooseModule")} />
          </SelectTrigger>
          <SelectPopup>
            {registeredModules.map((m) => (
              <SelectItem key={m.id} value={m.id}>
                {m.displayName}
              </SelectItem>
            ))}
          </SelectPopup>
        </Select>
        <Button variant="outline" disabled={!chosen} onClick={reset}>
          {done === "reset" ? t("settings.resetDone") : done === "nothing" ? t("settings.resetNothing") : t("common.reset")}
        </Button>
      </div>
    </SettingsSectionCard>
  );
}
