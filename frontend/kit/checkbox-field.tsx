// CheckboxField: a whole-card label around a plain checkbox, with an optional help tooltip.
import { CircleHelpIcon } from "lucide-react";
import type { ChangeEvent, ReactNode } from "react";
import { Tooltip, TooltipPopup, TooltipTrigger } from "./tooltip";
import { mergeClassNames } from "./utils";
import { useT } from "../services/i18n-provider";

export interface CheckboxFieldProps {
  checked: boolean;
  disabled?: boolean;
  label: ReactNode;
  name?: string;
  onChange?: (event: ChangeEvent<HTMLInputElement>) => void;
  tooltip?: ReactNode;
  variant?: "card" | "inline";
  className?: string;
}

export function CheckboxField({ checked, disabled = false, label, name, onChange, tooltip, variant = "card", className }: CheckboxFieldProps) {
  const inline = variant === "inline";
  const t = useT();
  const labelText = typeof label === "string" ? label : name ?? "";
  return (
    <label
      className={mergeClassNames(
        "checkbox-field",
        inline && "checkbox-field--inline",
        !inline && checked && "checkbox-field--checked",
        inline && checked && "checkbox-field--inline-checked",
        disabled && "checkbox-field--disabled",
        className,
      )}
    >
      <input type="checkbox" className="checkbox-input" checked={checked} disabled={disabled} name={name} onChange={onChange} />
      <span className="checkbox-label">{label}</span>
      {tooltip ? (
        <Tooltip>
          <TooltipTrigger
            render={<button type="button" />}
            className="checkbox-field-help"
            aria-label={t("kit.moreAbout", { label: labelText })}
            onMouseDown={(event) => event.preventDefault()}
            onClick={(event) => event.preventDefault()}
          >
            <CircleHelpIcon className="size-3.5" aria-hidden />
          </TooltipTrigger>
          <TooltipPopup side="top" className="max-w-80">
            {tooltip}
          </TooltipPopup>
        </Tooltip>
      ) : null}
    </label>
  );
}
