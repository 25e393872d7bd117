// The card that switches each module and the Watchdog on or off.
import { RadarIcon } from "lucide-react";
import type { ComponentType, CSSProperties } from "react";
import { Badge } from "../../kit/badge";
import { CheckboxField } from "../../kit/checkbox-field";
import { isProductAvailable, isWatchdogEnabled, setProductEnabled, setWatchdogEnabled } from "../../modules/product-toggles";
import { registeredModules } from "../../modules/registry";
import { useT } from "../../services/i18n-provider";
import { SettingsSectionCard } from "../../kit/page-components";

interface ProductRow {
  id: string;
  name: string;
  tagline: string;
  accent: string;
  icon: ComponentType<{ className?: string }>;
  on: boolean;
}

export function ProductsCard() {
  const t = useT();
  const rows: ProductRow[] = [
    ...registeredModules.map((m) => ({
      id: m.id,
      name: m.displayName,
      tagline: m.launcherTexts ? t(m.launcherTexts.summary) : m.tagline,
      accent: m.accentColor,
      icon: m.icon as ComponentType<{ className?: string }>,
      on: isProductAvailable(m.id),
    })),
    {
      id: "watchdog",
      name: t("settings.productWatchdog"),
      tagline: t("settings.productWatchdogTagline"),
      accent: "var(--primary)",
      icon: RadarIcon,
      on: isWatchdogEnabled(),
    },
  ];
  const enabled = rows.filter((r) => r.on).length;
  const toggle = (row: ProductRow) => (row.id === "watchdog" ? setWatchdogEnabled(!row.on) : setProductEnabled(row.id, !row.on));
  return (
    <SettingsSectionCard
      title={t("settings.productsTitle")}
      description={t("settings.productsDescription")}
      aria-label={t("settings.productsTitle")}
      headerActions={
        <Badge variant="outline" size="lg" className="settings-products-count">
          {t("settings.productsCount", { enabled, total: rows.length })}
        </Badge>
      }
    >
      <ul className="settings-products flex flex-col divide-y">
        {rows.map((row) => {
          const Icon = row.icon;
          return (
            <li
              key={row.id}
              data-product={row.id}
              style={{ "--module-accent": row.accent } as CSSProperties}
              className="settings-product flex items-center gap-3 py-3"
            >
              <span className="settings-product__icon flex size-9 shrink-0 items-center justify-center rounded-md">
                <Icon className="size-5" />
              </span>
              <span className="flex min-w-0 flex-1 flex-col">
                <strong className="font-semibold">{row.name}</strong>
                <span className="text-sm text-muted-foreground">{row.tagline}</span>
              </span>
              <CheckboxField
                variant="inline"
                checked={row.on}
                name={`product-${row.id}`}
                label={row.on ? t("settings.productOn") : t("settings.productOff")}
                onChange={() => toggle(row)}
                className="shrink-0"
              />
            </li>
          );
        })}
      </ul>
    </SettingsSectionCard>
  );
}
