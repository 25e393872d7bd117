// Shared presentational pieces: clickable paths, page headers, settings cards, the brand title and
// radio choice lists.
import { RotateCcwIcon } from "lucide-react";
import type { CSSProperties, ElementType, MouseEvent, ReactNode } from "react";
import { Button } from "../kit/button";
import { Card, CardAction, CardDescription, CardHeader, CardPanel, CardTitle } from "../kit/card";
import { mergeClassNames } from "../kit/utils";
import { useT } from "./i18n-provider";
import { revealPathInNative } from "./native";

export interface PathLinkProps {
  path?: string | null;
  kind?: "file" | "folder";
  children?: ReactNode;
  className?: string;
  style?: CSSProperties;
  ariaLabel?: string;
}

export function PathLink({ path, kind = "file", children, className, style, ariaLabel }: PathLinkProps) {
  if (!path) return <span className={className} style={style}>{children}</span>;
  const label = ariaLabel ?? (kind === "folder" ? `Open folder ${path}` : `Reveal ${path} in folder`);
  return (
    <button
      type="button"
      className={mergeClassNames("path-link ph-no-capture", className)}
      style={style}
      title={path}
      aria-label={label}
      onClick={(event: MouseEvent) => {
        event.stopPropagation();
        void revealPathInNative(path, kind);
      }}
    >
      <span className="path-link__text">{children ?? path}</span>
    </button>
  );
}

export interface BrandTitleProps {
  children: ReactNode;
  as?: ElementType;
  className?: string;
  id?: string;
  tone?: "default" | "hero";
}

const BRAND = /^vorn\s+(.+)$/i;

export function BrandTitle({ children, as: Tag = "span", className, id, tone = "default" }: BrandTitleProps) {
  const text = typeof children === "string" ? children.trim() : null;
  const match = text ? BRAND.exec(text) : null;
  return (
    <Tag id={id} className={mergeClassNames("logo-title", tone === "hero" && "logo-title--hero", !match && "logo-title--plain", className)}>
      {match ? (
        <>
          <span className="vorn">{text!.slice(0, 4)}</span> <span className="suite">{match[1]}</span>
        </>
      ) : (
        children
      )}
    </Tag>
  );
}

export interface PageHeaderProps {
  title: ReactNode;
  subtitle?: ReactNode;
  status?: ReactNode;
  actions?: ReactNode;
  className?: string;
}

export function PageHeader({ title, subtitle, status, actions, className }: PageHeaderProps) {
  return (
    <div className={mergeClassNames("section-header flex flex-wrap items-start justify-between gap-4", className)}>
      <div className="flex min-w-0 flex-col gap-1">
        <BrandTitle as="h1">{title}</BrandTitle>
        {subtitle ? <p className="text-sm text-muted-foreground">{subtitle}</p> : null}
      </div>
      {status || actions ? (
        <div className="flex flex-wrap items-center gap-2">
          {status}
          {actions}
        </div>
      ) : null}
    </div>
  );
}

export interface SettingsSectionCardProps {
  title: ReactNode;
  description?: ReactNode;
  onReset?: () => void;
  headerActions?: ReactNode;
  children?: ReactNode;
  className?: string;
  "aria-label"?: string;
}

export function SettingsSectionCard({ title, description, onReset, headerActions, children, className, "aria-label": ariaLabel }: SettingsSectionCardProps) {
  const t = useT();
  return (
    <Card className={className} aria-label={ariaLabel}>
      <CardHeader>
        <CardTitle>{title}</CardTitle>
        {description ? <CardDescription>{description}</CardDescription> : null}
        {headerActions || onReset ? (
          <CardAction className="flex flex-wrap items-center gap-2">
            {headerActions}
            {onReset ? (
              <Button variant="outline" size="sm" onClick={onReset}>
                <RotateCcwIcon />
                {t("common.reset")}
              </Button>
            ) : null}
          </CardAction>
        ) : null}
      </CardHeader>
      <CardPanel>{children}</CardPanel>
    </Card>
  );
}

export interface SettingsChoice<T extends string> {
  value: T;
  label: ReactNode;
  hint?: ReactNode;
}

export interface SettingsChoiceGroupProps<T extends string> {
  name: string;
  value: T;
  choices: readonly SettingsChoice<T>[];
  onChange: (value: T) => void;
  compact?: boolean;
  inline?: boolean;
}

export function SettingsChoiceGroup<T extends string>({ name, value, choices, onChange, compact = false, inline = false }: SettingsChoiceGroupProps<T>) {
  return (
    <div role="radiogroup" className={mergeClassNames("audio-settings-choice-list", inline && "audio-settings-choice-list--inline")}>
      {choices.map((choice) => (
        <label key={choice.value} className={mergeClassNames("audio-settings-choice", compact && "audio-settings-choice--compact")}>
          <input type="radio" name={name} value={choice.value} checked={choice.value === value} onChange={() => onChange(choice.value)} />
          <span className="audio-settings-choice__label">{choice.label}</span>
          {!compact && choice.hint ? <span className="audio-settings-choice__hint">{choice.hint}</span> : null}
        </label>
      ))}
    </div>
  );
}
