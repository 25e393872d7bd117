// The drop-down that picks which source file a preview panel shows: a windowed list of base names,
// with a filter box once the list is long.
import { ChevronDownIcon } from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState } from "react";
import { Button } from "../kit/button";
import { Input } from "../kit/input";
import { pathBaseName } from "../services/paths";
import { useT } from "../services/i18n-provider";
import { WindowedList } from "./windowed-list";

/** From this many files on, the list has a filter box. */
export const PREVIEW_PICKER_FILTER_FROM = 50;
const ROW_PX = 32;
const OVERSCAN = 8;

export interface PreviewFilePickerProps {
  files: readonly string[];
  value: string | null | undefined;
  onValueChange: (path: string) => void;
  id?: string;
}

/** The files whose base name holds the trimmed text, ignoring case. */
export function filterPreviewFiles(files: readonly string[], text: string): readonly string[] {
  const needle = text.trim().toLowerCase();
  if (!needle) return files;
  return files.filter((path) => pathBaseName(path).toLowerCase().includes(needle));
}

export function PreviewFilePicker({ files, value, onValueChange, id }: PreviewFilePickerProps) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState("");
  const rootRef = useRef<HTMLDivElement>(null);
  const filterRef = useRef<HTMLInputElement>(null);
  const listId = useId();
  const withFilter = files.length >= PREVIEW_PICKER_FILTER_FROM;
  const shown = useMemo(() => (withFilter ? filterPreviewFiles(files, filter) : files), [files, filter, withFilter]);

  const close = () => {
    setOpen(false);
    setFilter("");
  };

  useEffect(() => {
    if (!open) return;
    if (withFilter) filterRef.current?.focus();
    const onPointerDown = (event: PointerEvent) => {
      if (!rootRef.current?.contains(event.target as Node)) close();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [open, withFilter]);

  return (
    <div ref={rootRef} className="preview-file-picker">
      <Button
        id={id}
        variant="outline"
        className="preview-file-picker__trigger"
        // The name holds the file shown, so that what the button says is part of what it is called.
        aria-label={t("output.previewFileNamed", { name: value ? pathBaseName(value) : t("output.chooseFile") })}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        title={value || undefined}
        onClick={() => (open ? close() : setOpen(true))}
      >
        <span className="preview-file-picker__value ph-no-capture">{value ? pathBaseName(value) : t("output.chooseFile")}</span>
        <ChevronDownIcon aria-hidden="true" />
      </Button>
      {open ? (
        <div className="preview-file-picker__popup">
          {withFilter ? (
            <div className="preview-file-picker__filter">
              <Input ref={filterRef} size="sm" aria-label={t("output.filterPreview")} placeholder={t("output.filterByName")} value={filter} onChange={(e) => setFilter(e.target.value)} />
            </div>
          ) : null}
          {shown.length === 0 ? (
            <p className="preview-file-picker__empty" role="status">
              {t("output.noMatchingFiles")}
            </p>
          ) : (
            <WindowedList
              id={listId}
              role="listbox"
              itemRole="presentation"
              label={t("output.previewFiles")}
              count={shown.length}
              rowHeight={ROW_PX}
              overscan={OVERSCAN}
              className="preview-file-picker__list"
              style={{ maxHeight: "18rem" }}
              renderRow={(index) => {
                const path = shown[index];
                return (
                  <button
                    type="button"
                    role="option"
                    aria-selected={path === value}
                    className="preview-file-picker__option ph-no-capture"
                    title={path}
                    onClick={() => {
                      onValueChange(path);
                      close();
                    }}
                  >
                    {pathBaseName(path)}
                  </button>
                );
              }}
            />
          )}
        </div>
      ) : null}
    </div>
  );
}
