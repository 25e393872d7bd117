// The suite launcher, the home page "/": one card per registered module with its pitch and an action
// that opens it (or reads more about a module that is switched off).
import { ArrowRightIcon } from "lucide-react";
import { Fragment, type CSSProperties } from "react";
import { Badge } from "../kit/badge";
import { buttonClassName } from "../kit/button";
import { mergeClassNames } from "../kit/utils";
import { useT } from "../services/i18n-provider";
import { BrandTitle } from "../kit/page-components";
import type { ModuleManifest } from "../modules/registry";
import { isProductAvailable } from "../modules/product-toggles";
import type { Translator } from "../services/i18n";

export type LauncherModule = Pick<ModuleManifest, "id" | "displayName" | "tagline" | "icon" | "launcherTexts">;

export interface SuiteLauncherProps {
  modules: readonly LauncherModule[];
  productName: string;
  /** Whether a module is switched on (its card opens it); the others offer "Read more". */
  isAvailable?: (id: string) => boolean;
  onOpenModule: (id: string) => void;
  onReadMore: (id: string) => void;
}

export const SUITE_CAPABILITIES = [
  "launcher.proof.local",
  "launcher.proof.batches",
  "launcher.proof.presets",
  "launcher.proof.jobs",
  "launcher.proof.hardware",
  "launcher.proof.metadata",
] as const;

interface CardTexts {
  summary: string;
  benefit: string | null;
  proofs: string[];
}

function cardTexts(module: LauncherModule, t: Translator): CardTexts {
  const keys = module.launcherTexts ?? null;
  if (!keys) return { summary: module.tagline, benefit: null, proofs: [] };
  return { summary: t(keys.summary), benefit: t(keys.benefit), proofs: keys.proofs.map((key) => t(key)) };
}

export function SuiteLauncher({ modules, productName, isAvailable = isProductAvailable, onOpenModule, onReadMore }: SuiteLauncherProps) {
  const t = useT();
  return (
    <div className="suite-launcher">
      <section className="suite-launcher__hero" aria-labelledby="suite-title">
        <BrandTitle as="h1" tone="hero" id="suite-title">
          {productName}
        </BrandTitle>
        <p className="suite-launcher__description">{t("launcher.description")}</p>
      </section>
      {modules.length === 0 ? (
        <div className="suite-launcher__empty" role="status">
          <h2 className="suite-launcher__empty-title">{t("launcher.emptyTitle")}</h2>
          <p>{t("launcher.emptyText")}</p>
        </div>
      ) : (
        <ul className="suite-launcher__grid" aria-label={t("launcher.tools", { product: productName })}>
          {modules.map((module, index) => {
            const on = isAvailable(module.id);
            const action = on ? t("common.open") : t("common.readMore");
            const texts = cardTexts(module, t);
            const Icon = module.icon;
            return (
              <li key={module.id} className="suite-launcher__item">
                <button
                  type="button"
                  className={mergeClassNames("suite-launcher-card launcher-card", !on && "suite-launcher-card--inactive")}
                  style={{ "--suite-card-index": index } as CSSProperties}
                  aria-label={`${action} ${module.displayName}`}
                  data-module-id={module.id}
                  onClick={() => (on ? onOpenModule(module.id) : onReadMore(module.id))}
                >
                  <span className="suite-launcher-card__head">
                    <span className="suite-launcher-card__icon">
                      <Icon aria-hidden={true} />
                    </span>
                    <BrandTitle className="suite-launcher-card__title">{module.displayName}</BrandTitle>
                  </span>
                  <span className="suite-launcher-card__summary">{texts.summary}</span>
                  {texts.benefit ? <span className="suite-launcher-card__benefit">{texts.benefit}</span> : null}
                  {texts.proofs.length > 0 ? (
                    <span className="suite-launcher-card__proofs">
                      {texts.proofs.map((proof) => (
                        <Badge key={proof} variant="outline" size="sm" className="suite-launcher-card__proof">
                          {proof}
                        </Badge>
                      ))}
                    </span>
                  ) : null}
                  <span className="suite-launcher-card__foot">
                    <span
                      aria-hidden="true"
                      className={buttonClassName(on ? "proceed" : "outline", "sm", "suite-launcher-card__action pointer-events-none")}
                    >
                      {action}
                      <ArrowRightIcon />
                    </span>
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <p className="suite-launcher__capabilities" aria-label={t("launcher.capabilities")}>
        {SUITE_CAPABILITIES.map((key, index) => (
          <Fragment key={key}>
            {index > 0 ? (
              <span className="suite-launcher__separator" aria-hidden="true">
                ·
              </span>
            ) : null}
            <span>{t(key)}</span>
          </Fragment>
        ))}
      </p>
    </div>
  );
}
