// "Apply to": to which outputs a changed encoding applies (this file, its folder, the selected or
// unselected files, or every file of the format).
import { useEffect } from "react";
import { Field, FieldDescription, FieldLabel } from "../kit/controls";
import { Select, SelectItem, SelectPopup, SelectTrigger, SelectValue } from "../kit/select";
import { formatCount } from "../kit/utils";
import type { EncodingApplyCounts, EncodingApplyScope } from "./overrides";

const SCOPES: readonly EncodingApplyScope[] = ["this-file", "folder", "selected", "unselected", "all"];

export function offeredScopes(counts: EncodingApplyCounts): EncodingApplyScope[] {
  if (counts.selected <= 1 && counts.unselected === 0) return [];
  const out: EncodingApplyScope[] = ["this-file"];
  if (counts.folder > 1) out.push("folder");
  if (counts.unselected > 0) {
    if (counts.selected > 0) out.push("selected");
    out.push("unselected");
  }
  if (counts.all > 1) out.push("all");
  return out;
}

const plural = (word: string, n: number) => (n === 1 ? word : `${word}s`);

export function scopeLabel(scope: EncodingApplyScope, counts: EncodingApplyCounts, formatLabel: string, surface: "review" | "setup"): string {
  switch (scope) {
    case "this-file":
      return surface === "setup" ? "This file" : "This output";
    case "folder":
      return `Same folder (${formatCount(counts.folder)})`;
    case "selected":
      return `Selected on Files (${formatCount(counts.selected)})`;
    case "unselected":
      return `Not selected on Files (${formatCount(counts.unselected)})`;
    case "all":
      return `All ${formatLabel} (${formatCount(counts.all)})`;
  }
}

export function scopeDescription(scope: EncodingApplyScope, counts: EncodingApplyCounts, f: string, surface: "review" | "setup"): string {
  const setup = surface === "setup";
  switch (scope) {
    case "this-file":
      return setup ? "Updates quality for this file only." : "Updates this planned output only.";
    case "folder":
      return setup
        ? `Updates quality for ${formatCount(counts.folder)} ${f} ${plural("file", counts.folder)} in the same folder.`
        : `Updates ${formatCount(counts.folder)} ${f} ${plural("output", counts.folder)} in the same source folder.`;
    case "selected":
      return setup
        ? `Updates quality for ${formatCount(counts.selected)} ${f} ${plural("file", counts.selected)} selected on Files.`
        : `Updates ${formatCount(counts.selected)} ${f} ${plural("output", counts.selected)} from Selected files on Files.`;
    case "unselected":
      return setup
        ? `Does not change this file. Stores quality for ${formatCount(counts.unselected)} Not selected ${f} ${plural("source", counts.unselected)} on Files.`
        : `Does not change this output. Stores encoding for ${formatCount(counts.unselected)} Not selected ${plural("source", counts.unselected)} on Files (used when you restore them).`;
    case "all":
      return setup
        ? `Updates Encoding for every ${f} file (${formatCount(counts.all)}).`
        : `Updates every ${f} output in the plan (${formatCount(counts.selected)} Selected)${counts.unselected > 0 ? ` and stores encoding for ${formatCount(counts.unselected)} Not selected` : ""}.`;
  }
}

export function EncodingApplyToSelect({
  value,
  counts,
  formatLabel,
  onValueChange,
  surface = "review",
}: {
  value: EncodingApplyScope;
  counts: EncodingApplyCounts;
  formatLabel: string;
  onValueChange: (scope: EncodingApplyScope) => void;
  surface?: "review" | "setup";
}) {
  const offered = offeredScopes(counts);
  const visible = offered.length > 0;
  const shown = offered.includes(value) ? value : "this-file";
  useEffect(() => {
    if (visible && shown !== value) onValueChange("this-file");
  }, [visible, shown, value, onValueChange]);
  if (!visible) return null;
  const items = offered.map((scope) => ({ value: scope, label: scopeLabel(scope, counts, formatLabel, surface) }));
  return (
    <Field className="encoding-apply-to" style={{ gap: 6 }}>
      <FieldLabel htmlFor="preview-encoding-apply-to">Apply to</FieldLabel>
      <Select
        items={items}
        value={shown}
        onValueChange={(next: unknown) => {
          if (SCOPES.includes(next as EncodingApplyScope)) onValueChange(next as EncodingApplyScope);
        }}
      >
        <SelectTrigger id="preview-encoding-apply-to" aria-label="Apply to" className="w-full">
          <SelectValue />
        </SelectTrigger>
        <SelectPopup>
          {items.map((item) => (
            <SelectItem key={item.value} value={item.value}>
              {item.label}
            </SelectItem>
          ))}
        </SelectPopup>
      </Select>
      <FieldDescription>{scopeDescription(shown, counts, formatLabel, surface)}</FieldDescription>
    </Field>
  );
}
