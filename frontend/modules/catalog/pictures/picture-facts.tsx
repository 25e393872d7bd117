// One picture's preview and facts: where it is, its date and where the date came from, its size, and
// the signals that put it in its best collection.
import { useMemo } from "react";
import { MediaPreview } from "../../../preview/media-preview";
import { useT } from "../../../services/i18n-provider";
import type { CatalogTextKey } from "../catalog-messages";
import type { PictureItem } from "./organizer-records";
import { engineVersionOf } from "./picture-thumb";

export function PictureFacts({ item }: { item: PictureItem }) {
  const t = useT();
  // One loader per picture: the preview starts again when its loader changes.
  const fallback = useMemo(() => engineVersionOf(item), [item]);
  const date = item.effectiveDate;
  const signals = (item.scores?.[0]?.signals ?? []).map((s) => s.label).filter(Boolean);
  const facts: [CatalogTextKey, string][] = [
    ["catalog.pictures.path", item.path],
    [
      "catalog.pictures.date",
      `${date?.iso || t("catalog.pictures.unknown")} (${date?.source || t("catalog.pictures.unknownLower")}, ${date?.confidence ?? t("catalog.pictures.unknownLower")})`,
    ],
    ["catalog.pictures.size", `${item.width ?? "?"}×${item.height ?? "?"} · ${item.ext ?? ""}`],
    ["catalog.pictures.why", signals.length > 0 ? signals.join("; ") : t("catalog.pictures.noSignals")],
  ];
  return (
    <div className="flex flex-col gap-3 ph-no-capture">
      <MediaPreview path={item.path} kind="image" compact ariaLabel={item.name} engineFallback={fallback} />
      <dl className="catalog-archive-values">
        {facts.map(([key, value]) => (
          <div key={key}>
            <dt>{t(key)}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
