// The page of a screen that is not part of this build yet: its title and a clear note, in the kit's style.
import { ConstructionIcon } from "lucide-react";
import type { ComponentType } from "react";
import { Card } from "../kit/card";
import { suiteProfile } from "./registry";
import { useT } from "../services/i18n-provider";

export function RoutePlaceholder({ title, icon: Icon = ConstructionIcon }: { title: string; icon?: ComponentType<{ className?: string }> }) {
  const t = useT();
  return (
    <div className="route-placeholder" data-placeholder="">
      <Card className="route-placeholder__card">
        <span className="route-placeholder__icon" aria-hidden="true">
          <Icon />
        </span>
        <h1 className="route-placeholder__title">{title}</h1>
        <p className="route-placeholder__status">{t("placeholder.notAvailable")}</p>
        <p className="route-placeholder__body">{t("placeholder.body", { product: suiteProfile.productName })}</p>
      </Card>
    </div>
  );
}
