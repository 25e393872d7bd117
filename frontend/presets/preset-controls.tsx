// The "Saved presets" panel of a tool's setup screen: choose, review and load a preset, save the current
// settings, export one preset, import a file as new copies, and restore what a load replaced.
import { BookmarkIcon, ChevronDownIcon, ChevronUpIcon } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Alert } from "../kit/alert";
import { Button } from "../kit/button";
import { Field, FieldLabel } from "../kit/controls";
import { DataTable, type DataTableColumn } from "../kit/data-table";
import { Input } from "../kit/input";
import { Select, SelectItem, SelectPopup, SelectTrigger, SelectValue } from "../kit/select";
import { formatCount } from "../kit/utils";
import {
  exportOperationPreset,
  listOperationPresets,
  readPresetFile,
  saveOperationPreset,
  validatePreset,
  type OperationPreset,
  type PresetOperation,
  type PresetSettings,
} from "./presets";
import { useT } from "../services/i18n-provider";
import "./preset-controls.css";

export interface PresetControlsProps {
  operation: PresetOperation;
  settings: PresetSettings;
  onApply: (settings: PresetSettings) => void;
  applyNotice?: string;
  disabled?: boolean;
}

export const SEARCH_FROM = 9;
export const MAX_MATCHES = 100;

const newUserId = () => `user_${crypto.randomUUID()}`;
const deepCopy = <T,>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
const pretty = (value: unknown) => JSON.stringify(value, null, 2);

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return fallback;
}

export function PresetControls({ operation, settings, onApply, applyNotice, disabled = false }: PresetControlsProps) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [moreOpen, setMoreOpen] = useState(false);
  const [presets, setPresets] = useState<OperationPreset[]>([]);
  const [selectedId, setSelectedId] = useState("");
  const [search, setSearch] = useState("");
  const [newName, setNewName] = useState("");
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [loadCandidate, setLoadCandidate] = useState<OperationPreset | null>(null);
  const [importList, setImportList] = useState<OperationPreset[] | null>(null);
  const [previousSettings, setPreviousSettings] = useState<PresetSettings | null>(null);
  const [importReview, setImportReview] = useState<OperationPreset | null>(null);
  const [importing, setImporting] = useState(false);

  const stopRef = useRef(false);
  const busyRef = useRef(false);
  const pendingSave = useRef<OperationPreset | null>(null);
  const listCounter = useRef(0);
  const latest = useRef({ operation, settings, onApply, disabled });
  latest.current = { operation, settings, onApply, disabled };

  const toolPresets = useMemo(() => presets.filter((p) => p.operation === operation), [presets, operation]);
  const matches = useMemo(() => {
    const needle = search.toLowerCase();
    return toolPresets.filter((p) => p.name.toLowerCase().includes(needle)).slice(0, MAX_MATCHES);
  }, [toolPresets, search]);
  const selected = toolPresets.find((p) => p.id === selectedId) ?? null;
  const off = busy || disabled;

  const list = useCallback(async () => {
    const ticket = ++listCounter.current;
    const listed = await listOperationPresets();
    if (ticket === listCounter.current) setPresets(listed);
  }, []);

  /** Runs one action at a time; a failure becomes the error line. */
  const run = useCallback(async (action: () => Promise<void>) => {
    if (busyRef.current || latest.current.disabled) return;
    busyRef.current = true;
    setBusy(true);
    setError("");
    setStatus("");
    try {
      await action();
    } catch (failure) {
      setError(messageOf(failure, "Preset action failed."));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    list().catch((failure: unknown) => setError(messageOf(failure, "Presets unavailable.")));
    // Listed once when the panel is created.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A change of tool returns everything but the preset list to its start; a running import stops.
  const firstOperation = useRef(operation);
  useEffect(() => {
    if (firstOperation.current === operation) return;
    firstOperation.current = operation;
    stopRef.current = true;
    pendingSave.current = null;
    setOpen(false);
    setMoreOpen(false);
    setSelectedId("");
    setLoadCandidate(null);
    setPreviousSettings(null);
    setImportList(null);
    setImportReview(null);
  }, [operation]);

  useEffect(() => () => {
    stopRef.current = true;
  }, []);

  const save = () =>
    run(async () => {
      let preset = validatePreset({
        id: pendingSave.current?.id ?? newUserId(),
        name: newName,
        description: "Custom settings saved in Vorn.",
        revision: 1,
        operation,
        settings: deepCopy(settings),
      });
      if (pendingSave.current && JSON.stringify(pendingSave.current) !== JSON.stringify(preset)) {
        preset = { ...preset, id: newUserId() };
      }
      pendingSave.current = preset;
      const stored = await saveOperationPreset(preset);
      await list();
      pendingSave.current = null;
      setSelectedId(stored.id);
      setNewName("");
      setStatus(`Saved ${stored.name}.`);
    });

  const exportSelected = () =>
    run(async () => {
      if (selected && (await exportOperationPreset(selected))) setStatus("Preset exported.");
    });

  const importFile = () =>
    run(async () => {
      const read = await readPresetFile();
      if (read) {
        setImportReview(null);
        setImportList(read.map((p) => ({ ...p, id: newUserId(), revision: 1 })));
      }
    });

  const importLoop = () =>
    run(async () => {
      const batch = importList ?? [];
      const startedFor = latest.current.operation;
      stopRef.current = false;
      setImporting(true);
      let count = 0;
      try {
        for (const preset of batch) {
          if (stopRef.current || latest.current.disabled || latest.current.operation !== startedFor) {
            setStatus(`Stopped after ${formatCount(count)} of ${formatCount(batch.length)} presets. Saved copies remain. Retry resumes with the same IDs.`);
            return;
          }
          await saveOperationPreset(preset);
          count += 1;
          setStatus(`Imported ${formatCount(count)} of ${formatCount(batch.length)} presets.`);
        }
        setImportList(null);
        setImportReview(null);
        await list();
      } finally {
        setImporting(false);
      }
    });

  const refresh = () => run(list);

  const apply = () => {
    const candidate = loadCandidate;
    if (busyRef.current || disabled || !candidate || candidate.operation !== operation) return;
    try {
      const checked = validatePreset(candidate);
      const kept = deepCopy(latest.current.settings);
      latest.current.onApply(deepCopy(checked.settings));
      setPreviousSettings(kept);
      setLoadCandidate(null);
      setError("");
      setStatus(`Loaded ${checked.name}. Review the restored settings before continuing.`);
    } catch (failure) {
      setError(messageOf(failure, "Preset could not be loaded."));
    }
  };

  const restore = () => {
    if (!previousSettings || busyRef.current || disabled) return;
    try {
      latest.current.onApply(deepCopy(previousSettings));
      setPreviousSettings(null);
      setError("");
      setStatus("Previous settings restored.");
    } catch (failure) {
      setError(messageOf(failure, "Settings could not be restored."));
    }
  };

  const columns = useMemo<DataTableColumn<OperationPreset>[]>(
    () => [
      { id: "name", header: "Name", accessorFn: (p) => p.name },
      { id: "tool", header: "Tool", accessorFn: (p) => p.operation },
      { id: "result", header: "Result", cell: () => "New saved copy" },
      {
        id: "settings",
        header: "Settings",
        enableGlobalFilter: false,
        cell: ({ row }) => (
          <Button variant="link" size="sm" onClick={() => setImportReview(row.original)}>
            {`Review ${row.original.name}`}
          </Button>
        ),
      },
    ],
    [],
  );

  const otherTools = importList?.filter((p) => p.operation !== operation).length ?? 0;
  const showSearch = toolPresets.length >= SEARCH_FROM || search !== "";

  return (
    <section className="preset-controls" aria-label={t("presets.region")} data-slot="preset-controls">
      <Button variant="ghost" aria-expanded={open} disabled={busy} onClick={() => setOpen((v) => !v)}>
        <BookmarkIcon aria-hidden />
        {t("presets.saved")}
        {open ? <ChevronUpIcon aria-hidden /> : <ChevronDownIcon aria-hidden />}
      </Button>
      {open && (
        <div className="preset-controls-body">
          <div className="preset-controls-groups">
            <div className="preset-controls-group">
              {showSearch && (
                <Field className="preset-controls-field">
                  <FieldLabel>{t("presets.search")}</FieldLabel>
                  <Input type="search" value={search} placeholder={t("presets.search")} onChange={(e) => setSearch(e.target.value)} />
                </Field>
              )}
              <Select
                items={matches.map((p) => ({ value: p.id, label: p.name }))}
                value={selected ? selected.id : null}
                onValueChange={(value: unknown) => setSelectedId(typeof value === "string" ? value : "")}
                disabled={off}
              >
                <SelectTrigger aria-label={t("presets.choose")} className="preset-controls-field">
                  <SelectValue placeholder={toolPresets.length ? t("presets.choose") : t("presets.none")} />
                </SelectTrigger>
                <SelectPopup>
                  {matches.map((p) => (
                    <SelectItem key={p.id} value={p.id}>
                      {p.name}
                    </SelectItem>
                  ))}
                </SelectPopup>
              </Select>
              <Button disabled={!selected || off} onClick={() => selected && setLoadCandidate(selected)}>
                {t("presets.load")}
              </Button>
              {toolPresets.length > MAX_MATCHES && <p className="preset-controls-note">{t("presets.manyMatches")}</p>}
            </div>
            <div className="preset-controls-group">
              <Field className="preset-controls-field">
                <FieldLabel>{t("presets.newName")}</FieldLabel>
                <Input value={newName} maxLength={100} placeholder={t("presets.namePlaceholder")} onChange={(e) => setNewName(e.target.value)} />
              </Field>
              <Button disabled={!newName.trim() || off} onClick={save}>
                {t("presets.save")}
              </Button>
            </div>
          </div>
          <Button variant="ghost" className="self-start" aria-expanded={moreOpen} onClick={() => setMoreOpen((v) => !v)}>
            {t("presets.more")}
          </Button>
          {moreOpen && (
            <div className="preset-controls-row">
              <Button variant="outline" disabled={!selected || off} onClick={exportSelected}>
                {t("presets.export")}
              </Button>
              <Button variant="outline" disabled={off} onClick={importFile}>
                {t("presets.import")}
              </Button>
              <Button variant="outline" disabled={off} onClick={refresh}>
                {t("presets.refresh")}
              </Button>
            </div>
          )}
          {loadCandidate && (
            <div className="preset-controls-review" data-slot="preset-load-review">
              <p className="preset-controls-note">
                <strong>{`Load ${loadCandidate.name}?`}</strong> {applyNotice ?? "This replaces this tool's setup settings. Your files and destination stay selected."}
              </p>
              <div className="preset-controls-columns">
                <div>
                  <p className="preset-controls-note">Current settings</p>
                  <pre className="preset-controls-json ph-no-capture">{pretty(settings)}</pre>
                </div>
                <div>
                  <p className="preset-controls-note">Preset settings</p>
                  <pre className="preset-controls-json ph-no-capture">{pretty(loadCandidate.settings)}</pre>
                </div>
              </div>
              <div className="preset-controls-row">
                <Button disabled={off} onClick={apply}>
                  Apply settings
                </Button>
                <Button variant="outline" onClick={() => setLoadCandidate(null)}>
                  Cancel
                </Button>
              </div>
            </div>
          )}
          {importList && (
            <div className="preset-controls-review" data-slot="preset-import-review">
              <p className="preset-controls-note">
                {`Import ${formatCount(importList.length)} presets as new copies? Existing presets stay unchanged. ${formatCount(otherTools)} are for other tools.`}
              </p>
              <DataTable
                columns={columns}
                data={importList}
                getRowId={(p) => p.id}
                emptyMessage="No presets match your search."
                enableGlobalFilter
                virtualizationThreshold={100}
              />
              {importReview && (
                <div>
                  <p className="preset-controls-note">Imported preset settings</p>
                  <pre className="preset-controls-json ph-no-capture">{pretty(importReview.settings)}</pre>
                </div>
              )}
              <div className="preset-controls-row">
                <Button disabled={off} onClick={importLoop}>
                  {`Import ${formatCount(importList.length)} presets`}
                </Button>
                <Button
                  variant="outline"
                  disabled={busy && !importing}
                  onClick={() => {
                    if (importing) {
                      stopRef.current = true;
                    } else {
                      setImportList(null);
                      setImportReview(null);
                    }
                  }}
                >
                  {importing ? "Stop import" : "Cancel"}
                </Button>
              </div>
            </div>
          )}
          {previousSettings && (
            <Button variant="outline" disabled={off} onClick={restore}>
              Restore previous settings
            </Button>
          )}
          {error && (
            <Alert variant="error" role="alert">
              {error}
            </Alert>
          )}
          {status && (
            <p className="preset-controls-note" role="status">
              {status}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
