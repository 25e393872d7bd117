// The editor of one watch: its name and module, folders and output, its own convert plan, when it runs
// and what happens after a convert, then the footer with the errors (once the user tried to save, start
// or run), the hint and the actions. Every change goes to the owner as a new watch.
import { ChevronDownIcon, FolderOpenIcon, PlusIcon, XIcon } from "lucide-react";
import { useEffect, useId, useState, type ReactNode } from "react";
import { Button } from "../../kit/button";
import { Collapsible, CollapsiblePanel, CollapsibleTrigger } from "../../kit/collapsible";
import { Switch } from "../../kit/controls";
import { Input, useDraftText } from "../../kit/input";
import { SettingsSectionCard } from "../../kit/page-components";
import { SELECT_TRIGGER_LOOK } from "../../kit/select";
import { mergeClassNames } from "../../kit/utils";
import { useT } from "../../services/i18n-provider";
import { openPathDialog } from "../../services/native";
import { validateWatchForEnable, validateWatchForRun, type ConflictPolicy, type ExistingFilesPolicy, type SourceAction, type Watch, type WatchModule } from "../model";
import {
  conflictOf,
  enableButtonLabel,
  footerHint,
  intervalMinutes,
  intervalMsFromEntry,
  moduleLabel,
  withAddedFolders,
  withConflict,
  withInterval,
  withModule,
  withoutFolder,
  withQuietHours,
} from "./editor-state";
import { WatchInputFormatFilter, WatchPlanEditor } from "./watch-plan-editor";

export interface WatchEditorProps {
  watch: Watch;
  unsaved: boolean;
  modules: readonly WatchModule[];
  busy: boolean;
  attempted: boolean;
  count: number | null;
  confirmDelete: boolean;
  message(text: string): string;
  /** Every edit is a function of the current working copy, so that quick edits build on each other. */
  onUpdate(update: (watch: Watch) => Watch): void;
  onSave(): void;
  onEnable(): void;
  onRun(): void;
  onActivity(): void;
  onDelete(): void;
  /** A click on the area of the disabled start button: the errors show. */
  onAttempt(): void;
  onError(error: unknown): void;
}

function SwitchRow({ checked, onChange, children }: { checked: boolean; onChange: (on: boolean) => void; children: ReactNode }) {
  return (
    <label className="watchdog-switch">
      <Switch checked={checked} onCheckedChange={(on: boolean) => onChange(on)} />
      <span>{children}</span>
    </label>
  );
}

function SelectRow<T extends string>({ label, value, options, onChange, help }: { label: string; value: T; options: readonly { value: T; label: string }[]; onChange: (value: T) => void; help?: string }) {
  const id = useId();
  return (
    <div className="watchdog-field">
      <label htmlFor={id} className="watchdog-field__label">
        {label}
      </label>
      <select id={id} className={mergeClassNames(SELECT_TRIGGER_LOOK, "watchdog-select")} value={value} onChange={(e) => onChange(e.target.value as T)} aria-describedby={help ? `${id}-help` : undefined}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {help ? (
        <p id={`${id}-help`} className="watchdog-field__help">
          {help}
        </p>
      ) : null}
    </div>
  );
}

function TextRow({ label, value, onChange, className }: { label: string; value: string; onChange: (text: string) => void; className?: string }) {
  const id = useId();
  const draft = useDraftText(value, onChange);
  return (
    <div className={mergeClassNames("watchdog-field", className)}>
      <label htmlFor={id} className="watchdog-field__label">
        {label}
      </label>
      <Input id={id} value={draft.value} onChange={(e) => draft.onChange(e.target.value)} onBlur={draft.flush} />
    </div>
  );
}

/** The minutes field keeps what the user types while it has focus; the watch holds at least one minute. */
function IntervalField({ intervalMs, onChange }: { intervalMs: number | null; onChange: (ms: number) => void }) {
  const t = useT();
  const id = useId();
  const stored = String(intervalMinutes(intervalMs));
  const [text, setText] = useState<string | null>(null);
  useEffect(() => setText(null), [intervalMs === null]);
  return (
    <div className="watchdog-field watchdog-field--narrow">
      <label htmlFor={id} className="watchdog-field__label">
        {t("watchdog.when.intervalMinutes")}
      </label>
      <Input
        id={id}
        type="number"
        min={1}
        inputMode="numeric"
        value={text ?? stored}
        onChange={(e) => {
          setText(e.target.value);
          onChange(intervalMsFromEntry(e.target.value));
        }}
        onBlur={() => setText(null)}
      />
    </div>
  );
}

/** A folder shown with the button that picks it. */
function FolderChoice({ label, folder, empty, pickLabel, onPick }: { label: string; folder: string | undefined; empty: string; pickLabel: string; onPick: () => void }) {
  return (
    <div className="watchdog-field">
      <span className="watchdog-field__label">{label}</span>
      <div className="watchdog-folder-choice">
        <span className={mergeClassNames("watchdog-path ph-no-capture", !folder && "watchdog-path--empty")}>{folder || empty}</span>
        <Button variant="outline" size="sm" onClick={onPick}>
          <FolderOpenIcon aria-hidden />
          {pickLabel}
        </Button>
      </div>
    </div>
  );
}

// The edits of the working copy, by part of the watch, and the folder pickers that feed them.
function useWatchEdits(props: WatchEditorProps) {
  const { onUpdate } = props;
  const t = useT();
  const set = (patch: Partial<Watch>) => onUpdate((w) => ({ ...w, ...patch }));
  const input = (patch: Partial<Watch["input"]>) => onUpdate((w) => ({ ...w, input: { ...w.input, ...patch } }));
  const output = (patch: Partial<Watch["output"]>) => onUpdate((w) => ({ ...w, output: { ...w.output, ...patch } }));
  const triggers = (patch: Partial<Watch["triggers"]>) => onUpdate((w) => ({ ...w, triggers: { ...w.triggers, ...patch } }));
  const onSuccess = (patch: Partial<Watch["onSuccess"]>) => onUpdate((w) => ({ ...w, onSuccess: { ...w.onSuccess, ...patch } }));

  const pickFolder = async (memoryKey: string, title: string, multiple: boolean): Promise<string[]> => {
    try {
      const picked = await openPathDialog({ directory: true, multiple, memoryKey, title });
      return picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    } catch (error) {
      props.onError(error);
      return [];
    }
  };
  const addFolders = async () => {
    const picked = await pickFolder("watchdog.watch-folder", t("watchdog.folders.pickTitle"), true);
    if (picked.length) onUpdate((w) => withAddedFolders(w, picked));
  };
  const chooseOutput = async () => {
    const [folder] = await pickFolder("watchdog.output-folder", t("watchdog.folders.outputPickTitle"), false);
    if (folder) output({ folder });
  };
  const chooseDone = async () => {
    const [folder] = await pickFolder("watchdog.done-folder", t("watchdog.after.donePickTitle"), false);
    if (folder) onSuccess({ processedFolder: folder });
  };
  return { onUpdate, set, input, output, triggers, onSuccess, addFolders, chooseOutput, chooseDone };
}

type WatchEdits = ReturnType<typeof useWatchEdits>;

export function WatchEditor(props: WatchEditorProps) {
  const { watch, onUpdate } = props;
  const t = useT();
  const edits = useWatchEdits(props);
  return (
    <form className="watchdog-editor" aria-label={t("watchdog.editor.label")} onSubmit={(e) => e.preventDefault()}>
      <WatchCard watch={watch} modules={props.modules} edits={edits} />
      <FoldersCard watch={watch} edits={edits} />
      <section className="watchdog-plan" aria-labelledby={`${watch.id}-plan`}>
        <h2 id={`${watch.id}-plan`} className="watchdog-plan__title">
          {t("watchdog.plan.title")}
        </h2>
        <p className="watchdog-plan__description">{t("watchdog.plan.help")}</p>
        <WatchInputFormatFilter watch={watch} onUpdate={onUpdate} />
        <Collapsible className="watchdog-plan__options">
          <CollapsibleTrigger className="watchdog-plan__trigger">
            <span className="watchdog-plan__trigger-text">
              <span className="font-semibold">{t("watchdog.plan.options")}</span>
              <span className="text-xs text-muted-foreground">{t("watchdog.plan.optionsHelp")}</span>
            </span>
            <ChevronDownIcon className="watchdog-plan__chevron" aria-hidden />
          </CollapsibleTrigger>
          <CollapsiblePanel className="watchdog-plan__panel">
            <WatchPlanEditor watch={watch} onUpdate={onUpdate} />
          </CollapsiblePanel>
        </Collapsible>
      </section>
      <WhenCard watch={watch} edits={edits} />
      <AfterCard watch={watch} edits={edits} />
      <EditorFooter {...props} />
    </form>
  );
}

function WatchCard({ watch, modules, edits }: { watch: Watch; modules: readonly WatchModule[]; edits: WatchEdits }) {
  const t = useT();
  return (
    <SettingsSectionCard title={t("watchdog.card.watch")} description={t("watchdog.card.watchHelp")}>
      <div className="watchdog-fields">
        <TextRow label={t("watchdog.watch.name")} value={watch.name} onChange={(name) => edits.set({ name })} />
        <SelectRow
          label={t("watchdog.watch.module")}
          value={watch.module}
          options={(modules.includes(watch.module) ? modules : [watch.module, ...modules]).map((m) => ({ value: m, label: moduleLabel(t, m) }))}
          onChange={(m) => edits.onUpdate((w) => withModule(w, m))}
        />
      </div>
    </SettingsSectionCard>
  );
}

function FoldersCard({ watch, edits }: { watch: Watch; edits: WatchEdits }) {
  const t = useT();
  return (
    <SettingsSectionCard title={t("watchdog.card.folders")} description={t("watchdog.card.foldersHelp")}>
      <div className="watchdog-fields">
        <div className="watchdog-field">
          <span className="watchdog-field__label">{t("watchdog.folders.watch")}</span>
          {watch.input.folders.length > 0 ? (
            <ul className="watchdog-folder-list">
              {watch.input.folders.map((folder, index) => (
                <li key={`${index}:${folder}`} className="watchdog-folder-list__row">
                  <span className="watchdog-path ph-no-capture">{folder}</span>
                  <Button variant="ghost" size="xs" aria-label={t("watchdog.folders.removeNamed", { folder })} onClick={() => edits.onUpdate((w) => withoutFolder(w, index))}>
                    <XIcon aria-hidden />
                    {t("watchdog.folders.remove")}
                  </Button>
                </li>
              ))}
            </ul>
          ) : null}
          <div>
            <Button variant="outline" size="sm" onClick={() => void edits.addFolders()}>
              <PlusIcon aria-hidden />
              {t("watchdog.folders.add")}
            </Button>
          </div>
        </div>
        <SwitchRow checked={watch.input.recursive} onChange={(recursive) => edits.input({ recursive })}>
          {t("watchdog.folders.recursive")}
        </SwitchRow>
        <FolderChoice
          label={t("watchdog.folders.output")}
          folder={watch.output.folder}
          empty={t("watchdog.folders.noFolder")}
          pickLabel={t("watchdog.folders.choose")}
          onPick={() => void edits.chooseOutput()}
        />
        <SwitchRow checked={watch.output.preserveStructure} onChange={(preserveStructure) => edits.output({ preserveStructure })}>
          {t("watchdog.folders.preserve")}
        </SwitchRow>
      </div>
    </SettingsSectionCard>
  );
}

function WhenCard({ watch, edits }: { watch: Watch; edits: WatchEdits }) {
  const t = useT();
  const { onUpdate, triggers } = edits;
  const interval = (watch.triggers.intervalMs ?? 0) > 0;
  const quiet = watch.triggers.quietHours;
  return (
    <SettingsSectionCard title={t("watchdog.card.when")} description={t("watchdog.card.whenHelp")}>
      <div className="watchdog-fields">
        <SwitchRow checked={watch.triggers.onNewFiles} onChange={(onNewFiles) => triggers({ onNewFiles })}>
          {t("watchdog.when.folder")}
        </SwitchRow>
        <SwitchRow checked={interval} onChange={(on) => onUpdate((w) => withInterval(w, on))}>
          {t("watchdog.when.interval")}
        </SwitchRow>
        {interval ? <IntervalField intervalMs={watch.triggers.intervalMs} onChange={(intervalMs) => triggers({ intervalMs })} /> : null}
        <SwitchRow checked={quiet !== undefined} onChange={(on) => onUpdate((w) => withQuietHours(w, on))}>
          {t("watchdog.when.quiet")}
        </SwitchRow>
        {quiet ? (
          <div className="watchdog-fields watchdog-fields--row">
            <TextRow className="watchdog-field--narrow" label={t("watchdog.when.quietStart")} value={quiet.start} onChange={(start) => onUpdate((w) => ({ ...w, triggers: { ...w.triggers, quietHours: { end: "", ...w.triggers.quietHours, start } } }))} />
            <TextRow className="watchdog-field--narrow" label={t("watchdog.when.quietEnd")} value={quiet.end} onChange={(end) => onUpdate((w) => ({ ...w, triggers: { ...w.triggers, quietHours: { start: "", ...w.triggers.quietHours, end } } }))} />
          </div>
        ) : null}
      </div>
    </SettingsSectionCard>
  );
}

function AfterCard({ watch, edits }: { watch: Watch; edits: WatchEdits }) {
  const t = useT();
  const { onSuccess } = edits;
  return (
    <SettingsSectionCard title={t("watchdog.card.after")} description={t("watchdog.card.afterHelp")}>
      <div className="watchdog-fields">
        <SelectRow<ExistingFilesPolicy>
          label={t("watchdog.after.existing")}
          value={watch.existingFilesPolicy}
          options={[
            { value: "new-only", label: t("watchdog.after.newOnly") },
            { value: "convert-existing", label: t("watchdog.after.convertExisting") },
          ]}
          help={t("watchdog.after.existingHelp")}
          onChange={(existingFilesPolicy) => edits.set({ existingFilesPolicy })}
        />
        <SelectRow<SourceAction>
          label={t("watchdog.after.source")}
          value={watch.onSuccess.sourceAction}
          options={[
            { value: "leave", label: t("watchdog.after.leave") },
            { value: "move", label: t("watchdog.after.move") },
            { value: "delete", label: t("watchdog.after.delete") },
          ]}
          onChange={(sourceAction) => onSuccess({ sourceAction })}
        />
        {watch.onSuccess.sourceAction === "move" ? (
          <div>
            <Button variant="outline" size="sm" onClick={() => void edits.chooseDone()}>
              <FolderOpenIcon aria-hidden />
              <span className="ph-no-capture">{watch.onSuccess.processedFolder || t("watchdog.after.chooseDone")}</span>
            </Button>
          </div>
        ) : null}
        {watch.onSuccess.sourceAction === "delete" ? (
          <label className="watchdog-check">
            <input type="checkbox" checked={watch.onSuccess.deleteConfirmed === true} onChange={(e) => onSuccess({ deleteConfirmed: e.target.checked })} />
            <span>{t("watchdog.after.deleteConfirm")}</span>
          </label>
        ) : null}
        <SelectRow<ConflictPolicy>
          label={t("watchdog.after.conflict")}
          value={conflictOf(watch) as ConflictPolicy}
          options={[
            { value: "overwrite", label: t("watchdog.after.overwrite") },
            { value: "rename", label: t("watchdog.after.rename") },
            { value: "skip", label: t("watchdog.after.skip") },
          ]}
          onChange={(conflict) => edits.onUpdate((w) => withConflict(w, conflict))}
        />
      </div>
    </SettingsSectionCard>
  );
}

/** The errors (once the user tried), the hint and the actions. */
function EditorFooter(props: WatchEditorProps) {
  const { watch } = props;
  const t = useT();
  const enable = validateWatchForEnable(watch);
  const runErrors = validateWatchForRun(watch).errors;
  const ready = enable.canEnable;
  const startStyle = !watch.enabled;
  const enableDisabled = props.busy || (!watch.enabled && !ready);
  const hint = footerHint(t, watch, enable.errors, props.count, props.message);
  return (
    <footer className="watchdog-editor__footer">
      {props.attempted && enable.errors.length > 0 ? (
        <div role="alert">
          <ul className="watchdog-editor__errors">
            {enable.errors.map((e) => (
              <li key={e}>{props.message(e)}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {hint ? (
        <p className="watchdog-editor__hint" role="status">
          {hint}
        </p>
      ) : null}
      <div className="watchdog-editor__actions">
        <Button variant="outline" disabled={props.busy} onClick={props.onSave}>
          {t("watchdog.action.save")}
        </Button>
        <Button variant="outline" disabled={props.busy || runErrors.length > 0} onClick={props.onRun}>
          {t("watchdog.action.run")}
        </Button>
        <Button variant="outline" onClick={props.onActivity}>
          {t("watchdog.action.activity")}
        </Button>
        <span className="watchdog-editor__enable" onClick={enableDisabled && !props.busy ? props.onAttempt : undefined}>
          <Button variant={startStyle ? "proceed" : "outline"} disabled={enableDisabled} onClick={props.onEnable}>
            {enableButtonLabel(t, watch, ready, props.count)}
          </Button>
        </span>
        <Button className="watchdog-editor__delete" variant={props.confirmDelete ? "destructive" : "ghost"} disabled={props.busy} onClick={props.onDelete}>
          {props.unsaved ? t("watchdog.action.discard") : props.confirmDelete ? t("watchdog.action.confirmDelete") : t("watchdog.action.delete")}
        </Button>
      </div>
    </footer>
  );
}
