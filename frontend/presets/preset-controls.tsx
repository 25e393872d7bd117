// The "Saved presets" panel of a tool's setup screen: choose, review and load a preset, save the current
// settings, export one preset, import a file as new copies, and restore what a load replaced.
import { BookmarkIcon, ChevronDownIcon, ChevronUpIcon } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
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

type Latest = { operation: PresetOperation; settings: PresetSettings; onApply: (settings: PresetSettings) => void; disabled: boolean };
type Runner = ReturnType<typeof usePresetRunner>;

/** The stored presets, listed once when the panel is created; `list` lists them again (the newest call wins). */
function usePresetList(setError: (message: string) => void) {
  const [presets, setPresets] = useState<OperationPreset[]>([]);
  const listCounter = useRef(0);
  const list = useCallback(async () => {
    const ticket = ++listCounter.current;
    const listed = await listOperationPresets();
    if (ticket === listCounter.current) setPresets(listed);
  }, []);
  useEffect(() => {
    list().catch((failure: unknown) => setError(messageOf(failure, "Presets unavailable.")));
    // Listed once when the panel is created.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return { presets, list };
}

/** Runs one action at a time; a failure becomes the error line, and the status line says what happened. */
function usePresetRunner(latest: RefObject<Latest>) {
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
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
  return { status, setStatus, error, setError, busy, busyRef, run };
}

/** The tool's own presets, the search among them and the chosen one. */
function usePresetChoice(presets: OperationPreset[], operation: PresetOperation) {
  const [selectedId, setSelectedId] = useState("");
  const [search, setSearch] = useState("");
  const toolPresets = useMemo(() => presets.filter((p) => p.operation === operation), [presets, operation]);
  const matches = useMemo(() => {
    const needle = search.toLowerCase();
    return toolPresets.filter((p) => p.name.toLowerCase().includes(needle)).slice(0, MAX_MATCHES);
  }, [toolPresets, search]);
  const selected = toolPresets.find((p) => p.id === selectedId) ?? null;
  const showSearch = toolPresets.length >= SEARCH_FROM || search !== "";
  return { selectedId, setSelectedId, search, setSearch, toolPresets, matches, selected, showSearch };
}

/**
 * Saving the current settings under a new name. A save that failed half-way is retried under the same
 * id while nothing changed, so a retry does not leave two copies.
 */
function usePresetSave(latest: RefObject<Latest>, runner: Runner, list: () => Promise<void>, onSaved: (id: string) => void) {
  const [newName, setNewName] = useState("");
  const pendingSave = useRef<OperationPreset | null>(null);
  const save = () =>
    runner.run(async () => {
      let preset = validatePreset({
        id: pendingSave.current?.id ?? newUserId(),
        name: newName,
        description: "Custom settings saved in Vorn.",
        revision: 1,
        operation: latest.current.operation,
        settings: deepCopy(latest.current.settings),
      });
      if (pendingSave.current && JSON.stringify(pendingSave.current) !== JSON.stringify(preset)) {
        preset = { ...preset, id: newUserId() };
      }
      pendingSave.current = preset;
      const stored = await saveOperationPreset(preset);
      await list();
      pendingSave.current = null;
      onSaved(stored.id);
      setNewName("");
      runner.setStatus(`Saved ${stored.name}.`);
    });
  return { newName, setNewName, pendingSave, save };
}

/** Loading a preset after its review, and restoring the settings the load replaced. */
function usePresetLoad(latest: RefObject<Latest>, runner: Runner) {
  const [loadCandidate, setLoadCandidate] = useState<OperationPreset | null>(null);
  const [previousSettings, setPreviousSettings] = useState<PresetSettings | null>(null);
  const { busyRef, setError, setStatus } = runner;

  const apply = () => {
    const candidate = loadCandidate;
    const { operation, disabled } = latest.current;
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
    if (!previousSettings || busyRef.current || latest.current.disabled) return;
    try {
      latest.current.onApply(deepCopy(previousSettings));
      setPreviousSettings(null);
      setError("");
      setStatus("Previous settings restored.");
    } catch (failure) {
      setError(messageOf(failure, "Settings could not be restored."));
    }
  };
  return { loadCandidate, setLoadCandidate, previousSettings, setPreviousSettings, apply, restore };
}

/** Importing a file as new copies: its review, the import one preset at a time, and stopping it. */
function usePresetImport(latest: RefObject<Latest>, runner: Runner, list: () => Promise<void>) {
  const [importList, setImportList] = useState<OperationPreset[] | null>(null);
  const [importReview, setImportReview] = useState<OperationPreset | null>(null);
  const [importing, setImporting] = useState(false);
  const stopRef = useRef(false);
  const { run, setStatus } = runner;

  useEffect(() => () => {
    stopRef.current = true;
  }, []);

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

  /** Stops a running import, else drops the reviewed file. */
  const cancelImport = () => {
    if (importing) {
      stopRef.current = true;
    } else {
      setImportList(null);
      setImportReview(null);
    }
  };
  const dropImport = () => {
    stopRef.current = true;
    setImportList(null);
    setImportReview(null);
  };
  return { importList, importReview, setImportReview, importing, importFile, importLoop, cancelImport, dropImport };
}

/** The panel's state and actions; a change of tool returns everything but the preset list to its start, and a running import stops. */
function usePresetControls({ operation, settings, onApply, disabled }: Latest) {
  const [open, setOpen] = useState(false);
  const [moreOpen, setMoreOpen] = useState(false);
  const latest = useRef<Latest>({ operation, settings, onApply, disabled });
  latest.current = { operation, settings, onApply, disabled };
  const runner = usePresetRunner(latest);
  const { presets, list } = usePresetList(runner.setError);
  const choice = usePresetChoice(presets, operation);
  const saving = usePresetSave(latest, runner, list, choice.setSelectedId);
  const loading = usePresetLoad(latest, runner);
  const importing = usePresetImport(latest, runner, list);

  const firstOperation = useRef(operation);
  useEffect(() => {
    if (firstOperation.current === operation) return;
    firstOperation.current = operation;
    importing.dropImport();
    saving.pendingSave.current = null;
    setOpen(false);
    setMoreOpen(false);
    choice.setSelectedId("");
    loading.setLoadCandidate(null);
    loading.setPreviousSettings(null);
    // Only a change of tool resets; the setters are stable.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [operation]);

  const exportSelected = () =>
    runner.run(async () => {
      if (choice.selected && (await exportOperationPreset(choice.selected))) runner.setStatus("Preset exported.");
    });
  const refresh = () => runner.run(list);
  return { open, setOpen, moreOpen, setMoreOpen, runner, choice, saving, loading, importing, exportSelected, refresh, off: runner.busy || disabled };
}

export function PresetControls({ operation, settings, onApply, applyNotice, disabled = false }: PresetControlsProps) {
  const t = useT();
  const panel = usePresetControls({ operation, settings, onApply, disabled });
  const { open, setOpen, moreOpen, setMoreOpen, runner, choice, saving, loading, importing, off } = panel;
  const { busy, error, status } = runner;
  const { selected } = choice;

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
            <PresetChooser choice={choice} off={off} onLoad={loading.setLoadCandidate} />
            <div className="preset-controls-group">
              <Field className="preset-controls-field">
                <FieldLabel>{t("presets.newName")}</FieldLabel>
                <Input value={saving.newName} maxLength={100} placeholder={t("presets.namePlaceholder")} onChange={(e) => saving.setNewName(e.target.value)} />
              </Field>
              <Button disabled={!saving.newName.trim() || off} onClick={saving.save}>
                {t("presets.save")}
              </Button>
            </div>
          </div>
          <Button variant="ghost" className="self-start" aria-expanded={moreOpen} onClick={() => setMoreOpen((v) => !v)}>
            {t("presets.more")}
          </Button>
          {moreOpen && (
            <div className="preset-controls-row">
              <Button variant="outline" disabled={!selected || off} onClick={panel.exportSelected}>
                {t("presets.export")}
              </Button>
              <Button variant="outline" disabled={off} onClick={importing.importFile}>
                {t("presets.import")}
              </Button>
              <Button variant="outline" disabled={off} onClick={panel.refresh}>
                {t("presets.refresh")}
              </Button>
            </div>
          )}
          {loading.loadCandidate && (
            <PresetLoadReview candidate={loading.loadCandidate} settings={settings} applyNotice={applyNotice} off={off} onApply={loading.apply} onCancel={() => loading.setLoadCandidate(null)} />
          )}
          {importing.importList && <PresetImportReview operation={operation} importing={importing} busy={busy} off={off} />}
          {loading.previousSettings && (
            <Button variant="outline" disabled={off} onClick={loading.restore}>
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

/** The search, the choice among the tool's presets and the load button. */
function PresetChooser({ choice, off, onLoad }: { choice: ReturnType<typeof usePresetChoice>; off: boolean; onLoad: (preset: OperationPreset) => void }) {
  const t = useT();
  const { search, setSearch, setSelectedId, toolPresets, matches, selected, showSearch } = choice;
  return (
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
      <Button disabled={!selected || off} onClick={() => selected && onLoad(selected)}>
        {t("presets.load")}
      </Button>
      {toolPresets.length > MAX_MATCHES && <p className="preset-controls-note">{t("presets.manyMatches")}</p>}
    </div>
  );
}

interface PresetLoadReviewProps {
  candidate: OperationPreset;
  settings: PresetSettings;
  applyNotice: string | undefined;
  off: boolean;
  onApply: () => void;
  onCancel: () => void;
}

/** The current settings and the preset's side by side before a load. */
function PresetLoadReview({ candidate, settings, applyNotice, off, onApply, onCancel }: PresetLoadReviewProps) {
  return (
    <div className="preset-controls-review" data-slot="preset-load-review">
      <p className="preset-controls-note">
        <strong>{`Load ${candidate.name}?`}</strong> {applyNotice ?? "This replaces this tool's setup settings. Your files and destination stay selected."}
      </p>
      <div className="preset-controls-columns">
        <div>
          <p className="preset-controls-note">Current settings</p>
          <pre className="preset-controls-json ph-no-capture">{pretty(settings)}</pre>
        </div>
        <div>
          <p className="preset-controls-note">Preset settings</p>
          <pre className="preset-controls-json ph-no-capture">{pretty(candidate.settings)}</pre>
        </div>
      </div>
      <div className="preset-controls-row">
        <Button disabled={off} onClick={onApply}>
          Apply settings
        </Button>
        <Button variant="outline" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

/** The presets of an imported file, each one's settings on demand, and the import's own buttons. */
function PresetImportReview({ operation, importing, busy, off }: { operation: PresetOperation; importing: ReturnType<typeof usePresetImport>; busy: boolean; off: boolean }) {
  const { importList, importReview, setImportReview } = importing;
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
  if (!importList) return null;
  const otherTools = importList.filter((p) => p.operation !== operation).length;
  return (
    <div className="preset-controls-review" data-slot="preset-import-review">
      <p className="preset-controls-note">
        {`Import ${formatCount(importList.length)} presets as new copies? Existing presets stay unchanged. ${formatCount(otherTools)} are for other tools.`}
      </p>
      <DataTable columns={columns} data={importList} getRowId={(p) => p.id} emptyMessage="No presets match your search." enableGlobalFilter virtualizationThreshold={100} />
      {importReview && (
        <div>
          <p className="preset-controls-note">Imported preset settings</p>
          <pre className="preset-controls-json ph-no-capture">{pretty(importReview.settings)}</pre>
        </div>
      )}
      <div className="preset-controls-row">
        <Button disabled={off} onClick={importing.importLoop}>
          {`Import ${formatCount(importList.length)} presets`}
        </Button>
        <Button variant="outline" disabled={busy && !importing.importing} onClick={importing.cancelImport}>
          {importing.importing ? "Stop import" : "Cancel"}
        </Button>
      </div>
    </div>
  );
}
