// The tag editor page: pick files, edit in the windowed tag sheet with bulk operations and tools,
// review and write, and the history of writes.
import { useEffect, useState, type CSSProperties } from "react";
import { Alert, AlertDescription, AlertTitle, Badge, Button } from "../../../kit";
import { useDraftText } from "../../../kit/input";
import { PathLink } from "../../../kit/page-components";
import { PresetControls } from "../../../presets/preset-controls";
import { AUDIO_OUTPUT_FORMATS, AUDIO_OUTPUT_FORMAT_LABELS } from "../../../formats/formats.generated";
import { FileDropZone, useShellDragDrop } from "../../../wizard/drop-zone";
import { WizardNavBar } from "../../../wizard/frame";
import { useT } from "../../../services/i18n-provider";
import { hasDefaultModule } from "../../module-manifest";
import { AUDIO_ACCENT } from "../identity";
import { METADATA_TOOL_TABS, METADATA_WRITE_MODES, reviewHint, TAG_EDITOR_EXTENSIONS, toolTabText, type MetadataToolTab } from "./tag-ops";
import { formatDateTime } from "../../../services/format";
import { TagTableEditor } from "./tag-table";
import type { AudioTextKey } from "../texts";
import { MetadataLookupPanel } from "./lookup-panel";
import { BulkTagOpsPanel, MetadataArtworkPanel, RenameFromTagsPanel } from "./tools";
import { historyWrites, type MetadataEditorFlow } from "./use-metadata-flow";
import "./metadata.css";

const GROUP_LABELS = "WAV, AIFF, FLAC, MP3, M4A / AAC / ALAC, OGG / Opus, WMA, MIDI";
const count = (n: number) => ({ count: n, n: n.toLocaleString("en-US") });

function PickFilesPanel({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  return (
    <section className="tag-card">
      <h2>{t("audio.tags.pickTitle")}</h2>
      <p className="tag-tool-note">{t("audio.tags.pickIntro")}</p>
      <FileDropZone
        acceptedFileTypes={TAG_EDITOR_EXTENSIONS.map((e) => `.${e}`)}
        dropLabel={t("audio.tags.dropLabel")}
        hideSelectButton
        onOpen={() => void flow.pickFiles()}
        onFilesSelected={() => void flow.pickFiles()}
        actions={<><Button variant="outline" onClick={() => void flow.pickFiles()}>{t("audio.tags.addFiles")}</Button><Button variant="outline" onClick={() => void flow.pickFolder()}>{t("audio.tags.addFolder")}</Button></>}
        helperText={<><span>{t("audio.tags.formats", { formats: GROUP_LABELS })}</span><br /><span>{flow.pickerNote}</span><br /><span>{t("audio.tags.foldersScanned")}</span></>}
      />
      <h3>{t("audio.tags.loadListTitle")}</h3>
      <p className="tag-tool-note">{t("audio.tags.loadListNote")}</p>
      <div className="tag-tool-actions">
        <Button variant="outline" onClick={() => void flow.importTagsFromFile("csv")}>{t("audio.tags.loadCsv")}</Button>
        <Button variant="outline" onClick={() => void flow.importTagsFromFile("json")}>{t("audio.tags.loadJson")}</Button>
      </div>
    </section>
  );
}

/**
 * The sheet's search: a key re-renders the field alone, and the sheet is filtered once typing pauses. It
 * starts from the filter in force (empty with each new set of files); the filter's trimmed echo of the
 * text never replaces what is typed, so a space between two words is kept.
 */
function TagSearch({ filterQuery, setFilterQuery }: { filterQuery: string; setFilterQuery: (text: string) => void }) {
  const t = useT();
  const [start] = useState(filterQuery);
  const search = useDraftText(start, setFilterQuery);
  return (
    <input className="tag-search" type="search" aria-label={t("audio.tags.search")} placeholder={t("audio.tags.searchPlaceholder")} value={search.value} onChange={(e) => search.onChange(e.target.value)} onBlur={search.flush} />
  );
}

function EditorPanel({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  const [tab, setTab] = useState<MetadataToolTab>("ops");
  const active = METADATA_TOOL_TABS.find((tool) => tool.id === tab) ?? METADATA_TOOL_TABS[0];
  const loading = flow.scanned > 0 && flow.scanned < flow.total;
  const presetSettings = { opsConfig: flow.opsConfig, writeMode: flow.writeMode, outputFormat: flow.outputFormat, oggCodec: flow.oggCodec, createBackup: flow.createBackup, dryRun: flow.dryRun };
  return (
    <>
    <PresetControls
      operation="audio.metadata"
      settings={presetSettings}
      disabled={flow.sourceLoadBusy !== null || flow.previewLoading}
      onApply={(applied) => {
        const s = applied as typeof presetSettings;
        flow.setOpsConfig(s.opsConfig);
        flow.setWriteMode(s.writeMode);
        flow.setOutputFormat(s.outputFormat);
        flow.setOggCodec(s.oggCodec ?? "opus");
        flow.setCreateBackup(s.createBackup);
        flow.setDryRun(s.dryRun);
      }}
    />
    <section className="tag-card">
      <header className="tag-card-head">
        <h2>{t("audio.tags.editTitle")}</h2>
        {loading ? <span role="status">{t("audio.tags.loadingProgress", { scanned: flow.scanned, total: flow.total })}</span> : null}
        <div className="tag-tool-actions">
          <Button variant="outline" size="sm" onClick={() => void flow.pickFiles()}>{t("audio.tags.addFiles")}</Button>
          <Button variant="outline" size="sm" onClick={() => void flow.exportTagsToFile("csv")}>CSV</Button>
          <Button variant="outline" size="sm" onClick={() => void flow.exportTagsToFile("json")}>JSON</Button>
        </div>
      </header>
      <div className="tag-badges">
        <Badge variant="secondary">{flow.filterQuery ? t("audio.tags.filesShown", { ...count(flow.total), shown: flow.visibleTotal.toLocaleString("en-US") }) : t("audio.tags.files", count(flow.total))}</Badge>
        <Badge variant="secondary">{t("audio.tags.selected", count(flow.selectedRowCount))}</Badge>
        {flow.dirtyRowCount > 0 ? <Badge variant="warning">{t("audio.tags.unsaved", count(flow.dirtyRowCount))}</Badge> : null}
        {flow.enabledOpCount > 0 ? <Badge variant="info">{t("audio.tags.operations", count(flow.enabledOpCount))}</Badge> : null}
        {flow.total > 0 && flow.scanned >= flow.total ? <Badge variant="success">{t("audio.tags.allLoaded")}</Badge> : null}
        <TagSearch key={flow.sessionId} filterQuery={flow.filterQuery} setFilterQuery={flow.setFilterQuery} />
      </div>
      <TagTableEditor flow={flow} />
      {flow.filterQuery && flow.visibleTotal === 0 ? <p className="tag-tool-note">{t("audio.tags.noMatch")}</p> : null}
      <div className="tag-tools">
        <div role="group" aria-label={t("audio.tags.tools")} className="tag-tabs">
          {METADATA_TOOL_TABS.map((tool) => <Button key={tool.id} size="sm" variant={tool.id === tab ? "default" : "outline"} aria-pressed={tool.id === tab} onClick={() => setTab(tool.id)}>{t(toolTabText(tool.id, "label"))}</Button>)}
        </div>
        <h3>{t(toolTabText(active.id, "title"))}</h3>
        <p className="tag-tool-note">{t(toolTabText(active.id, "description"))}</p>
        {tab === "ops" ? <BulkTagOpsPanel flow={flow} /> : tab === "art" ? <MetadataArtworkPanel flow={flow} /> : tab === "rename" ? <RenameFromTagsPanel flow={flow} /> : <MetadataLookupPanel flow={flow} />}
      </div>
    </section>
    </>
  );
}

function ReviewWritePanel({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  const p = flow.reviewPreview;
  const r = flow.writeResult;
  const n = p?.changedFileCount ?? 0;
  const ops = flow.enabledOpCount > 0 ? t("audio.tags.operations", count(flow.enabledOpCount)) : t("audio.tags.cellEdits");
  const change = p ? (n === 0 ? t("audio.tags.nothingChanges") : t("audio.tags.willChange", { files: t("audio.tags.files", count(n)), cells: t("audio.tags.cells", count(p.changedCellCount)) })) : "";
  const selected = p?.selectedFileCount ?? flow.selectedRowCount;
  const description = r && !flow.dryRun && !r.cancelled && !p
    ? t("audio.tags.writeFinished")
    : t("audio.tags.reviewSummary", {
        ops,
        selected: t("audio.tags.selectedFiles", count(selected)),
        edits: flow.dirtyRowCount > 0 ? t("audio.tags.withCellEdits", count(flow.dirtyRowCount)) : "",
        change,
      });
  const rows = (p?.rows ?? []).flatMap((row) => Object.keys(row.diffs).sort().map((field) => ({ row, field, diff: row.diffs[field] })));
  const wp = flow.writeProgress;
  const convert = flow.writeMode === "convertPass";
  return (
    <section className="tag-card">
      <header className="tag-card-head"><h2>{t("audio.tags.reviewTitle")}</h2><Button variant="outline" size="sm" onClick={() => flow.setStep("history")}>{t("audio.tags.history")}</Button></header>
      <p>{description}</p>
      {!p && !r ? <Alert variant="warning"><AlertTitle>{t("audio.tags.previewGone")}</AlertTitle><AlertDescription>{t("audio.tags.previewGoneText")}</AlertDescription></Alert> : null}
      {p && p.warningCount > 0 ? <Alert variant="warning"><AlertTitle>{t("audio.tags.warnings", count(p.warningCount))}</AlertTitle><AlertDescription>{t("audio.tags.warningsText")}</AlertDescription></Alert> : null}
      {p && p.unchangedFileCount > 0 ? <p className="tag-tool-note">{t("audio.tags.unchanged", count(p.unchangedFileCount))}</p> : null}
      {p && p.failedFileCount > 0 ? <p className="tag-tool-note">{t("audio.tags.unreadable", count(p.failedFileCount))}</p> : null}
      {p ? (
        <>
          <table className="tag-tool-table ph-no-capture" aria-label={t("audio.tags.changes")}>
            <thead><tr><th>{t("audio.tags.file")}</th><th>{t("audio.tags.tag")}</th><th>{t("audio.tags.before")}</th><th>{t("audio.tags.after")}</th></tr></thead>
            <tbody>
              {rows.length === 0 ? <tr><td colSpan={4}>{n === 0 ? t("audio.tags.nothingWritten") : flow.previewLoading ? t("audio.tags.loadingPage") : t("audio.tags.noChangesPage")}</td></tr> : rows.map(({ row, field, diff }) => (
                <tr key={`${row.path}\u0000${field}`}><td>{[row.path, ...row.warnings].join(" · ")}</td><td>{field}</td><td className="tag-value">{diff.from || "--"}</td><td className="tag-value">{diff.to || "--"}</td></tr>
              ))}
            </tbody>
          </table>
          {n > 0 ? (
            <div className="tag-tool-actions">
              <span>{t("audio.tags.showing", { from: (p.offset + 1).toLocaleString("en-US"), to: (p.offset + p.rows.length).toLocaleString("en-US"), total: n.toLocaleString("en-US") })}</span>
              {n > 50 || p.hasMore ? <>
                <Button size="sm" variant="outline" disabled={p.offset === 0 || flow.previewLoading} onClick={() => void flow.loadPreviewWindow(Math.max(0, p.offset - 50))}>{t("audio.tags.previous")}</Button>
                <Button size="sm" variant="outline" disabled={!p.hasMore || flow.previewLoading} onClick={() => void flow.loadPreviewWindow(p.offset + p.rows.length)}>{t("audio.tags.next")}</Button>
              </> : null}
            </div>
          ) : null}
        </>
      ) : null}
      <h3>{t("audio.tags.howToSave")}</h3>
      <p className="tag-tool-note">{t(flow.dryRun ? (convert ? "audio.tags.saveNote.dryConvert" : "audio.tags.saveNote.dry") : convert ? "audio.tags.saveNote.convert" : "audio.tags.saveNote.inPlace")}</p>
      <div role="radiogroup" aria-label={t("audio.tags.howToSave")} className="tag-modes">
        {METADATA_WRITE_MODES.map((m) => (
          <label key={m.value} className="tag-mode"><input type="radio" name="tag-write-mode" checked={flow.writeMode === m.value} onChange={() => flow.setWriteMode(m.value)} /> <strong>{t(m.label)}</strong> <span className="tag-tool-note">{t(m.hint)}</span></label>
        ))}
      </div>
      {convert ? (
        <div className="tag-convert">
          <h4>{t("audio.tags.convertOptions")}</h4>
          <p className="tag-tool-note">{flow.outputFolder ? t("audio.tags.convertNote", { format: AUDIO_OUTPUT_FORMAT_LABELS[flow.outputFormat] ?? flow.outputFormat }) : t("audio.tags.convertNoFolder")}</p>
          <label className="tag-tool-field"><span>{t("audio.tags.outputFormat")}</span>
            <select value={flow.outputFormat} onChange={(e) => flow.setOutputFormat(e.target.value as typeof flow.outputFormat)}>
              {AUDIO_OUTPUT_FORMATS.map((f) => <option key={f} value={f}>{AUDIO_OUTPUT_FORMAT_LABELS[f] ?? f}</option>)}
            </select>
          </label>
          {flow.outputFormat === "ogg-vorbis" || flow.outputFormat === "ogg-opus" ? (
            <label className="tag-tool-field"><span>{t("audio.tags.oggType")}</span>
              <select value={flow.oggCodec} onChange={(e) => { const codec = e.target.value as "opus" | "vorbis"; flow.setOggCodec(codec); flow.setOutputFormat(codec === "opus" ? "ogg-opus" : "ogg-vorbis"); }}>
                <option value="opus">OGG Opus</option><option value="vorbis">OGG Vorbis</option>
              </select>
            </label>
          ) : null}
          <Button variant="outline" onClick={() => void flow.pickOutputFolderForConvertPass()}>{flow.outputFolder ? t("audio.tags.changeFolder", { folder: flow.outputFolder }) : t("audio.tags.pickFolder")}</Button>
        </div>
      ) : null}
      <label className="tag-check"><input type="checkbox" checked={flow.dryRun} onChange={(e) => flow.setDryRun(e.target.checked)} /> {t("audio.tags.previewOnly")}
        <span className="tag-tool-note"> {t(flow.dryRun ? "audio.tags.previewOnlyOn" : "audio.tags.previewOnlyOff", { n })}</span></label>
      <label className="tag-check"><input type="checkbox" checked={flow.createBackup} onChange={(e) => flow.setCreateBackup(e.target.checked)} /> {t("audio.tags.backup")}
        <span className="tag-tool-note"> {t(convert ? "audio.tags.backupConvert" : flow.dryRun ? "audio.tags.backupDry" : "audio.tags.backupOn")}</span></label>
      {wp.total > 0 ? (
        <div className="tag-progress">
          <progress max={wp.total} value={wp.completed} aria-label={t("audio.tags.writeProgress")} /> {wp.completed} / {wp.total} ({Math.round((wp.completed / wp.total) * 100)}%)
          {wp.completed < wp.total ? <Button size="sm" variant="outline" onClick={() => void flow.cancelPrepareOrWrite()}>{t("audio.tags.cancel")}</Button> : null}
        </div>
      ) : null}
      {r ? (
        <div className="tag-result ph-no-capture">
          <h4>{t(flow.dryRun ? "audio.tags.resultDry" : "audio.tags.result", { ok: r.completedCount, failed: r.failedCount, skipped: r.skippedCount })}</h4>
          <ul>{r.rows.map((row) => <li key={row.id + row.inputFile}><span>{row.status}</span> <PathLink path={row.inputFile} /> <span>{row.detail}</span></li>)}</ul>
        </div>
      ) : null}
    </section>
  );
}

function HistoryPanel({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  const { refreshHistory } = flow;
  useEffect(() => { void refreshHistory(); }, [refreshHistory]);
  return (
    <section className="tag-card">
      <header className="tag-card-head"><h2>{t("audio.tags.history")}</h2><Button variant="outline" size="sm" onClick={() => void flow.refreshHistory()}>{t("audio.tags.refresh")}</Button></header>
      <p className="tag-tool-note">{t("audio.tags.historyNote")}</p>
      <table className="tag-tool-table ph-no-capture" aria-label={t("audio.tags.history")}>
        <thead><tr><th>{t("audio.tags.when")}</th><th>{t("audio.tags.file")}</th><th>{t("audio.tags.mode")}</th><th>{t("audio.tags.changedFields")}</th><th /></tr></thead>
        <tbody>
          {flow.history.length === 0 ? <tr><td colSpan={5}>{t("audio.tags.noHistory")}</td></tr> : historyWrites(flow.history).map((w) => {
            // One row per write: reverting it restores every file the write changed.
            const fields = [...new Set(w.entries.flatMap((e) => [...Object.keys(e.prevTags), ...Object.keys(e.newTags)]))].sort();
            const changes = w.entries.flatMap((e) => fields.filter((f) => f in e.prevTags || f in e.newTags).map((f) => `${w.files.length > 1 ? `${e.file}: ` : ""}${f}: ${e.prevTags[f] || "-"} -> ${e.newTags[f] || "-"}`));
            return (
              <tr key={w.id}>
                <td>{formatDateTime(w.ts)}</td>
                <td title={w.files.join("\n")}>{w.files.length === 1 ? w.files[0] : t("audio.tags.files", { count: w.files.length, n: w.files.length.toLocaleString("en-US") })}</td>
                <td>{HISTORY_MODE_KEYS[w.mode] ? t(HISTORY_MODE_KEYS[w.mode]) : w.mode}</td>
                <td title={changes.join(" · ")}>{fields.join(", ")}</td>
                <td><Button size="sm" variant="outline" onClick={() => void flow.revert(w.id)}>{t("audio.tags.revert")}</Button></td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}


/** How a history entry wrote, by the engine's mode id. */
const HISTORY_MODE_KEYS: Readonly<Record<string, AudioTextKey>> = {
  inPlace: "audio.writeMode.inPlace",
  convertPass: "audio.writeMode.convert",
  revert: "audio.history.mode.revert",
};
export function MetadataEditorScreen({ flow, navigate }: { flow: MetadataEditorFlow; navigate?: (path: string) => void }) {
  const t = useT();
  const busy = flow.sourceLoadBusy;
  useShellDragDrop((entries) => void flow.loadFromSourceEntries(entries), flow.step === "pick-files" && busy === null);
  const hint = reviewHint(flow.pendingOps.length, flow.enabledOpCount, flow.dirtyRowCount, flow.selectedRowCount, t);
  const n = flow.reviewWriteFileCount;
  const convertBlocked = flow.writeMode === "convertPass" && flow.outputFolder.trim() === "";
  const writing = flow.isWriting;
  const nav = (() => {
    switch (flow.step) {
      case "pick-files":
        return <WizardNavBar back={navigate && !hasDefaultModule() ? { label: t("common.home"), onClick: () => navigate("/") } : undefined}
          next={{ label: t("audio.tags.nextEditor"), onClick: () => flow.setStep("editor"), disabled: !flow.hasRows || busy !== null, busy: busy !== null, busyLabel: t("audio.tags.loading"), blockingMessage: busy?.message, blockingDetail: busy?.detail, ...(busy?.cancellable ? { blockingActionLabel: t("audio.tags.cancel"), blockingOnAction: () => void flow.cancelPrepareOrWrite() } : {}) }}
          hint={flow.hasRows ? null : t("audio.tags.addOne")} />;
      case "editor":
        return <WizardNavBar back={{ label: t("audio.tags.filesStep"), onClick: () => flow.setStep("pick-files") }}
          next={{ label: t("audio.tags.reviewChanges"), onClick: () => void flow.prepareReview(), disabled: !hint.canReview || busy !== null, busy: busy !== null, busyLabel: t("audio.tags.preparing"), blockingMessage: busy?.message, blockingDetail: busy?.detail, ...(busy?.cancellable ? { blockingActionLabel: t("audio.tags.cancel"), blockingOnAction: () => void flow.cancelPrepareOrWrite() } : {}) }}
          middleSlot={busy?.cancellable ? <Button variant="outline" onClick={() => void flow.cancelPrepareOrWrite()}>{t("audio.tags.cancel")}</Button> : undefined}
          hint={hint.text} />;
      case "review-write":
        return <WizardNavBar back={{ label: t("audio.tags.editorStep"), onClick: () => flow.setStep("editor") }}
          next={{ label: t(flow.dryRun ? "audio.tags.validate" : "audio.tags.apply", { count: n }), onClick: () => void flow.startWrite(), disabled: n === 0 || writing || !flow.reviewPreview || convertBlocked, busy: writing, busyLabel: t(flow.dryRun ? "audio.tags.previewing" : "audio.tags.writing"), blockingMessage: t(flow.dryRun ? "audio.tags.previewingChanges" : "audio.tags.writingTags"), blockingDetail: t(flow.dryRun ? "audio.tags.previewingDetail" : "audio.tags.writingDetail"), blockingActionLabel: t("audio.tags.cancel"), blockingOnAction: () => void flow.cancelPrepareOrWrite() }}
          middleSlot={writing ? <Button variant="outline" onClick={() => void flow.cancelPrepareOrWrite()}>{t("audio.tags.cancel")}</Button> : undefined}
          hint={convertBlocked ? t("audio.tags.chooseFolderHint") : flow.reviewPreview ? (n === 0 ? t("audio.tags.nothingWritten") : null) : t("audio.tags.goBackHint")} />;
      default:
        return <WizardNavBar back={{ label: t("common.back"), onClick: () => flow.setStep("review-write") }} />;
    }
  })();
  return (
    <div className="route-page route-page--audio tag-editor" style={{ "--module-accent": AUDIO_ACCENT } as CSSProperties}>
      {flow.errorMessage ? <Alert variant="error"><AlertTitle>{t("error.title")}</AlertTitle><AlertDescription>{flow.errorMessage}</AlertDescription></Alert> : null}
      {flow.statusMessage ? <Alert variant="success"><AlertDescription role="status">{flow.statusMessage}</AlertDescription></Alert> : null}
      {flow.step === "pick-files" ? <PickFilesPanel flow={flow} /> : flow.step === "editor" ? <EditorPanel flow={flow} /> : flow.step === "review-write" ? <ReviewWritePanel flow={flow} /> : <HistoryPanel flow={flow} />}
      {nav}
    </div>
  );
}
