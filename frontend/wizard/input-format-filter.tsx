// The input-format chips of a setup screen: which formats folder scans and file pickers take. The
// filter holds no state; the caller decides what All, None and each chip do.
import type { ReactNode } from "react";
import { Button } from "../kit/button";
import { Card } from "../kit/card";
import { Toggle } from "../kit/controls";
import { useT } from "../services/i18n-provider";

export interface InputFormatFilterProps {
  formats: readonly string[];
  selectedFormats: readonly string[];
  allSelected: boolean;
  noneSelected: boolean;
  description?: ReactNode;
  onToggle: (format: string) => void;
  onSelectAll: () => void;
  onClear: () => void;
  title?: string;
  formatLabel?: (format: string) => string;
  trailingChips?: ReactNode;
  /** The two bulk buttons' texts, for a caller that shows them in another language. */
  allLabel?: string;
  noneLabel?: string;
}

export function InputFormatFilter({
  formats,
  selectedFormats,
  allSelected,
  noneSelected,
  description,
  onToggle,
  onSelectAll,
  onClear,
  title,
  formatLabel = (format) => format,
  trailingChips,
  allLabel,
  noneLabel,
}: InputFormatFilterProps) {
  const t = useT();
  const heading = title ?? t("sources.inputFormats");
  return (
    <Card className="setup-format-filter" role="group" aria-label={heading}>
      <div className="setup-format-filter__header">
        <div className="setup-format-filter__text">
          <p className="setup-format-filter__title">{heading}</p>
          {description ? <p className="setup-format-filter__description">{description}</p> : null}
        </div>
        <div className="setup-format-filter__actions">
          <Button size="xs" variant="ghost" disabled={allSelected} onClick={onSelectAll}>
            {allLabel ?? t("sources.all")}
          </Button>
          <Button size="xs" variant="ghost" disabled={noneSelected} onClick={onClear}>
            {noneLabel ?? t("sources.none")}
          </Button>
        </div>
      </div>
      <div className="setup-format-chip-list">
        {formats.map((format) => {
          const label = formatLabel(format);
          return (
            <Toggle
              key={format}
              variant="outline"
              size="sm"
              className="setup-format-chip"
              aria-label={label}
              pressed={selectedFormats.includes(format)}
              onPressedChange={() => onToggle(format)}
            >
              {label}
            </Toggle>
          );
        })}
        {trailingChips}
      </div>
    </Card>
  );
}
