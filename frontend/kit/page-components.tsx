// Shared presentational pieces: clickable paths, page headers, settings cards, the brand title and
// radio choice lists.
import { RotateCcwIcon } from "lucide-react";
import { useId, type CSSProperties, type ElementType, type MouseEvent, type ReactNode } from "react";
import { Button } from "./button";
import { Card, CardAction, CardDescription, CardHeader, CardPanel, CardTitle } from "./card";
import { mergeClassNames } from "./utils";
import { useT } from "../services/i18n-provider";
import { revealPathInNative } from "../services/native";
import { displayPath } from "../services/paths";

export interface PathLinkProps {
  path?: string | null;
  kind?: "file" | "folder";
  children?: ReactNode;
  className?: string;
  style?: CSSProperties;
  ariaLabel?: string;
}

export function PathLink({ path, kind = "file", children, className, style, ariaLabel }: PathLinkProps) {
  const t = useT();
  if (!path) return <span className={className} style={style}>{children}</span>;
  const shown = displayPath(path);
  const label = ariaLabel ?? (kind === "folder" ? t("kit.openFolderPath", { path: shown }) : t("kit.revealPath", { path: shown }));
  return (
    <button
      type="button"
      className={mergeClassNames("path-link ph-no-capture", className)}
      style={style}
      title={shown}
      aria-label={label}
      onClick={(event: MouseEvent) => {
        event.stopPropagation();
        void revealPathInNative(path, kind);
      }}
    >
      <span className="path-link__text">
        <PathRun>{children ?? path}</PathRun>
      </span>
    </button>
  );
}

/** A path's folder part (through its last separator) and its name. */
export function splitPathName(path: string): [head: string, tail: string] {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 && cut < path.length - 1 ? [path.slice(0, cut + 1), path.slice(cut + 1)] : ["", path];
}

/**
 * A path's text as one isolated left-to-right run (so a right-to-left page never moves its leading "/"
 * or a trailing bracket). A path text is split into its folders and its name: a table too narrow for
 * the path cuts the folders with an ellipsis and keeps the name, and both ends of the path stay in view.
 */
export function PathRun({ children }: { children?: ReactNode }) {
  if (typeof children !== "string") {
    return (
      <bdi dir="ltr" className="path-run">
        {children}
      </bdi>
    );
  }
  const [head, tail] = splitPathName(displayPath(children));
  return (
    <bdi dir="ltr" className="path-run">
      {head ? <span className={head.length > 3 ? "path-run__head path-run__head--cuttable" : "path-run__head"}>{head}</span> : null}
      <span className="path-run__tail">{tail}</span>
    </bdi>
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

/** A region of the settings page named by its title, which is a level-two heading. */
export function SettingsSectionCard({ title, description, onReset, headerActions, children, className, "aria-label": ariaLabel }: SettingsSectionCardProps) {
  const t = useT();
  const titleId = useId();
  return (
    <Card render={<section />} className={className} aria-label={ariaLabel} aria-labelledby={ariaLabel ? undefined : titleId}>
      <CardHeader>
        <CardTitle id={titleId} role="heading" aria-level={2}>
          {title}
        </CardTitle>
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
  /** The group's accessible name: give one of the two (say the id of the setting's label). */
  "aria-label"?: string;
  "aria-labelledby"?: string;
}

export function SettingsChoiceGroup<T extends string>({
  name,
  value,
  choices,
  onChange,
  compact = false,
  inline = false,
  "aria-label": ariaLabel,
  "aria-labelledby": ariaLabelledBy,
}: SettingsChoiceGroupProps<T>) {
  // Each radio is named by its label alone; the hint is its description.
  const id = useId();
  return (
    <div role="radiogroup" aria-label={ariaLabel} aria-labelledby={ariaLabelledBy} className={mergeClassNames("audio-settings-choice-list", inline && "audio-settings-choice-list--inline")}>
      {choices.map((choice, index) => {
        const hinted = !compact && Boolean(choice.hint);
        return (
          <label key={choice.value} className={mergeClassNames("audio-settings-choice", compact && "audio-settings-choice--compact")}>
            <input
              type="radio"
              name={name}
              value={choice.value}
              checked={choice.value === value}
              onChange={() => onChange(choice.value)}
              aria-labelledby={`${id}-${index}`}
              aria-describedby={hinted ? `${id}-${index}-hint` : undefined}
            />
            <span id={`${id}-${index}`} className="audio-settings-choice__label">
              {choice.label}
            </span>
            {hinted ? (
              <span id={`${id}-${index}-hint`} className="audio-settings-choice__hint">
                {choice.hint}
              </span>
            ) : null}
          </label>
        );
      })}
    </div>
  );
}
