// The tag editor page: pick files, edit in the windowed tag sheet with bulk operations and tools,
// review and write, and the history of writes.
import { useEffect, useState, type CSSProperties } from "react";
import { Alert, AlertDescription, AlertTitle, Badge, Button } from "../../../kit";
import { PathLink } from "../../../kit/page-components";
import { PresetControls } from "../../../presets/preset-controls";
import { AUDIO_OUTPUT_FORMATS, AUDIO_OUTPUT_FORMAT_LABELS } from "../../../sidecar/audio-provider";
import { FileDropZone, useShellDragDrop } from "../../../wizard/drop-zone";
import { WizardNavBar } from "../../../wizard/frame";
import { hasDefaultModule, moduleById } from "../../registry";
import { METADATA_TOOL_TABS, METADATA_WRITE_MODES, reviewHint, TAG_EDITOR_EXTENSIONS, type MetadataToolTab } from "./tag-ops";
import { TagTableEditor } from "./tag-table";
import { BulkTagOpsPanel, MetadataArtworkPanel, MetadataLookupPanel, RenameFromTagsPanel } from "./tools";
import type { MetadataEditorFlow } from "./use-metadata-flow";
import "./metadata.css";

const GROUP_LABELS = "WAV, AIFF, FLAC, MP3, M4A / AAC / ALAC, OGG / Opus, WMA, MIDI";
const plural = (n: number, word: string) => `${n.toLocaleString("en-US")} ${n === 1 ? word : `${word}s`}`;

function PickFilesPanel({ flow }: { flow: MetadataEditorFlow }) {
  return (
    <section className="tag-card">
      <h2>Edit audio tags</h2>
      <p className="tag-tool-note">Drop files or a folder to read tags. Or load a tag list you exported earlier.</p>
      <FileDropZone
        acceptedFileTypes={TAG_EDITOR_EXTENSIONS.map((e) => `.${e}`)}
        dropLabel="Drop files or folders here"
        hideSelectButton
        onOpen={() => void flow.pickFiles()}
        onFilesSelected={() => void flow.pickFiles()}
        actions={<><Button variant="outline" onClick={() => void flow.pickFiles()}>Add files</Button><Button variant="outline" onClick={() => void flow.pickFolder()}>Add folder</Button></>}
        helperText={<><span>Formats: {GROUP_LABELS}</span><br /><span>{flow.pickerNote}</span><br /><span>Folders are scanned for supported audio files.</span></>}
      />
      <h3>Or load a tag list</h3>
      <p className="tag-tool-note">Same CSV or JSON you saved from the editor - any folder, via the system open dialog.</p>
      <div className="tag-tool-actions">
        <Button variant="outline" onClick={() => void flow.importTagsFromFile("csv")}>Load CSV…</Button>
        <Button variant="outline" onClick={() => void flow.importTagsFromFile("json")}>Load JSON…</Button>
      </div>
    </section>
  );
}

function EditorPanel({ flow }: { flow: MetadataEditorFlow }) {
  const [tab, setTab] = useState<MetadataToolTab>("ops");
  const [search, setSearch] = useState(flow.filterQuery);
  const { setFilterQuery, sessionId } = flow;
  useEffect(() => setSearch(""), [sessionId]);
  useEffect(() => {
    const timer = setTimeout(() => setFilterQuery(search), 200);
    return () => clearTimeout(timer);
  }, [search, setFilterQuery]);
  const active = METADATA_TOOL_TABS.find((t) => t.id === tab) ?? METADATA_TOOL_TABS[0];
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
        <h2>Edit metadata</h2>
        {loading ? <span role="status">Loading tags {flow.scanned}/{flow.total}…</span> : null}
        <div className="tag-tool-actions">
          <Button variant="outline" size="sm" onClick={() => void flow.pickFiles()}>Add files</Button>
          <Button variant="outline" size="sm" onClick={() => void flow.exportTagsToFile("csv")}>CSV</Button>
          <Button variant="outline" size="sm" onClick={() => void flow.exportTagsToFile("json")}>JSON</Button>
        </div>
      </header>
      <div className="tag-badges">
        <Badge variant="secondary">{flow.filterQuery ? `${flow.visibleTotal.toLocaleString("en-US")} of ${flow.total.toLocaleString("en-US")} files` : `${flow.total.toLocaleString("en-US")} files`}</Badge>
        <Badge variant="secondary">{flow.selectedRowCount.toLocaleString("en-US")} selected</Badge>
        {flow.dirtyRowCount > 0 ? <Badge variant="warning">{flow.dirtyRowCount.toLocaleString("en-US")} unsaved</Badge> : null}
        {flow.enabledOpCount > 0 ? <Badge variant="info">{plural(flow.enabledOpCount, "operation")}</Badge> : null}
        {flow.total > 0 && flow.scanned >= flow.total ? <Badge variant="success">All tags loaded</Badge> : null}
        <input className="tag-search" type="search" aria-label="Search files and tags" placeholder="Search files and tags…" value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <TagTableEditor flow={flow} />
      {flow.filterQuery && flow.visibleTotal === 0 ? <p className="tag-tool-note">No files match this search.</p> : null}
      <div className="tag-tools">
        <div role="group" aria-label="Metadata tools" className="tag-tabs">
          {METADATA_TOOL_TABS.map((t) => <Button key={t.id} size="sm" variant={t.id === tab ? "default" : "outline"} aria-pressed={t.id === tab} onClick={() => setTab(t.id)}>{t.label}</Button>)}
        </div>
        <h3>{active.title}</h3>
        <p className="tag-tool-note">{active.description}</p>
        {tab === "ops" ? <BulkTagOpsPanel flow={flow} /> : tab === "art" ? <MetadataArtworkPanel flow={flow} /> : tab === "rename" ? <RenameFromTagsPanel flow={flow} /> : <MetadataLookupPanel flow={flow} />}
      </div>
    </section>
    </>
  );
}

function ReviewWritePanel({ flow }: { flow: MetadataEditorFlow }) {
  const p = flow.reviewPreview;
  const r = flow.writeResult;
  const n = p?.changedFileCount ?? 0;
  const ops = flow.enabledOpCount > 0 ? plural(flow.enabledOpCount, "operation") : "Cell edits";
  const change = p ? (n === 0 ? "Nothing would change." : `${plural(n, "file")} and ${plural(p.changedCellCount, "tag cell")} will change.`) : "";
  const selected = p?.selectedFileCount ?? flow.selectedRowCount;
  const description = r && !flow.dryRun && !r.cancelled && !p
    ? "Write finished. Use History if you need to restore previous tags."
    : `${ops} on ${plural(selected, "selected file")}${flow.dirtyRowCount > 0 ? ` · ${flow.dirtyRowCount.toLocaleString("en-US")} with cell edits` : ""}. ${change} Nothing has been written yet.`;
  const rows = (p?.rows ?? []).flatMap((row) => Object.keys(row.diffs).sort().map((field) => ({ row, field, diff: row.diffs[field] })));
  const wp = flow.writeProgress;
  const convert = flow.writeMode === "convertPass";
  return (
    <section className="tag-card">
      <header className="tag-card-head"><h2>Review & write</h2><Button variant="outline" size="sm" onClick={() => flow.setStep("history")}>History</Button></header>
      <p>{description}</p>
      {!p && !r ? <Alert variant="warning"><AlertTitle>Preview is no longer available</AlertTitle><AlertDescription>Go back to the Editor and choose Review changes. Nothing has been written yet.</AlertDescription></Alert> : null}
      {p && p.warningCount > 0 ? <Alert variant="warning"><AlertTitle>{plural(p.warningCount, "warning")} in this batch</AlertTitle><AlertDescription>Inspect the warning text beside each file before you apply. Failed or unreadable files are not written.</AlertDescription></Alert> : null}
      {p && p.unchangedFileCount > 0 ? <p className="tag-tool-note">{plural(p.unchangedFileCount, "selected file")} would stay the same.</p> : null}
      {p && p.failedFileCount > 0 ? <p className="tag-tool-note">{plural(p.failedFileCount, "file")} could not be read and are not in this preview.</p> : null}
      {p ? (
        <>
          <table className="tag-tool-table ph-no-capture" aria-label="Tag changes">
            <thead><tr><th>File</th><th>Tag</th><th>Before</th><th>After</th></tr></thead>
            <tbody>
              {rows.length === 0 ? <tr><td colSpan={4}>{n === 0 ? "Nothing would change. No files will be written." : flow.previewLoading ? "Loading the next preview page." : "No tag changes in this page."}</td></tr> : rows.map(({ row, field, diff }) => (
                <tr key={`${row.path}\u0000${field}`}><td>{[row.path, ...row.warnings].join(" · ")}</td><td>{field}</td><td className="tag-value">{diff.from || "--"}</td><td className="tag-value">{diff.to || "--"}</td></tr>
              ))}
            </tbody>
          </table>
          {n > 0 ? (
            <div className="tag-tool-actions">
              <span>Showing files {(p.offset + 1).toLocaleString("en-US")}-{(p.offset + p.rows.length).toLocaleString("en-US")} of {n.toLocaleString("en-US")} changed</span>
              {n > 50 || p.hasMore ? <>
                <Button size="sm" variant="outline" disabled={p.offset === 0 || flow.previewLoading} onClick={() => void flow.loadPreviewWindow(Math.max(0, p.offset - 50))}>Previous</Button>
                <Button size="sm" variant="outline" disabled={!p.hasMore || flow.previewLoading} onClick={() => void flow.loadPreviewWindow(p.offset + p.rows.length)}>Next</Button>
              </> : null}
            </div>
          ) : null}
        </>
      ) : null}
      <h3>How to save changes</h3>
      <p className="tag-tool-note">{flow.dryRun ? (convert ? "Preview-only is on. Validate will not create converted files." : "Preview-only is on. Validate will not rewrite the original files.") : convert ? "Apply writes new files in the output folder. Originals stay unchanged." : "Apply rewrites tags in the original files. History is the recovery path after a successful write."}</p>
      <div role="radiogroup" aria-label="How to save changes" className="tag-modes">
        {METADATA_WRITE_MODES.map((m) => (
          <label key={m.value} className="tag-mode"><input type="radio" name="tag-write-mode" checked={flow.writeMode === m.value} onChange={() => flow.setWriteMode(m.value)} /> <strong>{m.label}</strong> <span className="tag-tool-note">{m.hint}</span></label>
        ))}
      </div>
      {convert ? (
        <div className="tag-convert">
          <h4>Converted file options</h4>
          <p className="tag-tool-note">{flow.outputFolder ? `New files use ${AUDIO_OUTPUT_FORMAT_LABELS[flow.outputFormat] ?? flow.outputFormat} in the selected folder. Originals are not overwritten.` : "Choose an output folder before you apply. Converted files are not written until a folder is set."}</p>
          <label className="tag-tool-field"><span>Output format</span>
            <select value={flow.outputFormat} onChange={(e) => flow.setOutputFormat(e.target.value as typeof flow.outputFormat)}>
              {AUDIO_OUTPUT_FORMATS.map((f) => <option key={f} value={f}>{AUDIO_OUTPUT_FORMAT_LABELS[f] ?? f}</option>)}
            </select>
          </label>
          {flow.outputFormat === "ogg-vorbis" || flow.outputFormat === "ogg-opus" ? (
            <label className="tag-tool-field"><span>OGG type</span>
              <select value={flow.oggCodec} onChange={(e) => { const codec = e.target.value as "opus" | "vorbis"; flow.setOggCodec(codec); flow.setOutputFormat(codec === "opus" ? "ogg-opus" : "ogg-vorbis"); }}>
                <option value="opus">OGG Opus</option><option value="vorbis">OGG Vorbis</option>
              </select>
            </label>
          ) : null}
          <Button variant="outline" onClick={() => void flow.pickOutputFolderForConvertPass()}>{flow.outputFolder ? `${flow.outputFolder} — Change` : "Pick output folder…"}</Button>
        </div>
      ) : null}
      <label className="tag-check"><input type="checkbox" checked={flow.dryRun} onChange={(e) => flow.setDryRun(e.target.checked)} /> Preview only (don't modify files)
        <span className="tag-tool-note"> {flow.dryRun ? `Validate ${n} file(s) will not modify any files.` : `Apply changes to ${n} file(s) will write the previewed tag values.`}</span></label>
      <label className="tag-check"><input type="checkbox" checked={flow.createBackup} onChange={(e) => flow.setCreateBackup(e.target.checked)} /> Create file backup
        <span className="tag-tool-note"> {convert ? "Not used for converted files. Originals stay in their current folder." : flow.dryRun ? "Not used while preview-only is on. No backup is created, and no files will change." : "Saves a copy next to each file before rewriting tags. History can restore the previous tags."}</span></label>
      {wp.total > 0 ? (
        <div className="tag-progress">
          <progress max={wp.total} value={wp.completed} aria-label="Write progress" /> {wp.completed} / {wp.total} ({Math.round((wp.completed / wp.total) * 100)}%)
          {wp.completed < wp.total ? <Button size="sm" variant="outline" onClick={() => void flow.cancelPrepareOrWrite()}>Cancel</Button> : null}
        </div>
      ) : null}
      {r ? (
        <div className="tag-result ph-no-capture">
          <h4>Result ({r.completedCount} ok, {r.failedCount} failed, {r.skippedCount} skipped){flow.dryRun ? ". Nothing was written." : ". Use History if you need to restore previous tags."}</h4>
          <ul>{r.rows.map((row) => <li key={row.id + row.inputFile}><span>{row.status}</span> <PathLink path={row.inputFile} /> <span>{row.detail}</span></li>)}</ul>
        </div>
      ) : null}
    </section>
  );
}

function HistoryPanel({ flow }: { flow: MetadataEditorFlow }) {
  const { refreshHistory } = flow;
  useEffect(() => { void refreshHistory(); }, [refreshHistory]);
  return (
    <section className="tag-card">
      <header className="tag-card-head"><h2>History</h2><Button variant="outline" size="sm" onClick={() => void flow.refreshHistory()}>Refresh</Button></header>
      <p className="tag-tool-note">Append-only log of metadata writes. Revert restores previous tags (and the file backup, when one was captured).</p>
      <table className="tag-tool-table ph-no-capture" aria-label="History">
        <thead><tr><th>When</th><th>File</th><th>Mode</th><th>Changed fields</th><th /></tr></thead>
        <tbody>
          {flow.history.length === 0 ? <tr><td colSpan={5}>No history entries yet.</td></tr> : flow.history.map((e) => {
            const fields = [...new Set([...Object.keys(e.prevTags), ...Object.keys(e.newTags)])].sort();
            return (
              <tr key={e.id}>
                <td>{new Date(e.ts).toLocaleString()}</td><td>{e.file}</td><td>{e.mode}</td>
                <td title={fields.map((f) => `${f}: ${e.prevTags[f] || "-"} -> ${e.newTags[f] || "-"}`).join(" · ")}>{fields.join(", ")}</td>
                <td><Button size="sm" variant="outline" onClick={() => void flow.revert(e.id)}>Revert</Button></td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}

export function MetadataEditorScreen({ flow, navigate }: { flow: MetadataEditorFlow; navigate?: (path: string) => void }) {
  const busy = flow.sourceLoadBusy;
  useShellDragDrop((entries) => void flow.loadFromSourceEntries(entries), flow.step === "pick-files" && busy === null);
  const hint = reviewHint(flow.pendingOps.length, flow.enabledOpCount, flow.dirtyRowCount, flow.selectedRowCount);
  const n = flow.reviewWriteFileCount;
  const convertBlocked = flow.writeMode === "convertPass" && flow.outputFolder.trim() === "";
  const writing = flow.isWriting;
  const nav = (() => {
    switch (flow.step) {
      case "pick-files":
        return <WizardNavBar back={navigate && !hasDefaultModule() ? { label: "Home", onClick: () => navigate("/") } : undefined}
          next={{ label: "Next: Editor", onClick: () => flow.setStep("editor"), disabled: !flow.hasRows || busy !== null, busy: busy !== null, busyLabel: "Loading…", blockingMessage: busy?.message, blockingDetail: busy?.detail }}
          hint={flow.hasRows ? null : "Add at least one supported audio file to continue."} />;
      case "editor":
        return <WizardNavBar back={{ label: "Files", onClick: () => flow.setStep("pick-files") }}
          next={{ label: "Review changes", onClick: () => void flow.prepareReview(), disabled: !hint.canReview || busy !== null, busy: busy !== null, busyLabel: "Preparing…", blockingMessage: busy?.message, blockingDetail: busy?.detail, ...(busy?.cancellable ? { blockingActionLabel: "Cancel", blockingOnAction: () => void flow.cancelPrepareOrWrite() } : {}) }}
          middleSlot={busy?.cancellable ? <Button variant="outline" onClick={() => void flow.cancelPrepareOrWrite()}>Cancel</Button> : undefined}
          hint={hint.text} />;
      case "review-write":
        return <WizardNavBar back={{ label: "Editor", onClick: () => flow.setStep("editor") }}
          next={{ label: flow.dryRun ? `Validate ${n} ${n === 1 ? "file" : "files"}` : `Apply changes to ${n} ${n === 1 ? "file" : "files"}`, onClick: () => void flow.startWrite(), disabled: n === 0 || writing || !flow.reviewPreview || convertBlocked, busy: writing, busyLabel: flow.dryRun ? "Previewing…" : "Writing…", blockingMessage: flow.dryRun ? "Previewing changes" : "Writing tags", blockingDetail: flow.dryRun ? "Preview-only. Nothing will be written." : "You can cancel. History can restore completed writes.", blockingActionLabel: "Cancel", blockingOnAction: () => void flow.cancelPrepareOrWrite() }}
          middleSlot={writing ? <Button variant="outline" onClick={() => void flow.cancelPrepareOrWrite()}>Cancel</Button> : undefined}
          hint={convertBlocked ? "Choose an output folder before applying converted files." : flow.reviewPreview ? (n === 0 ? "Nothing would change. No files will be written." : null) : "Go back to the Editor and choose Review changes."} />;
      default:
        return <WizardNavBar back={{ label: "Back", onClick: () => flow.setStep("review-write") }} />;
    }
  })();
  return (
    <div className="route-page route-page--audio tag-editor" style={{ "--module-accent": moduleById("audio")?.accentColor } as CSSProperties}>
      {flow.errorMessage ? <Alert variant="error"><AlertTitle>Something went wrong</AlertTitle><AlertDescription>{flow.errorMessage}</AlertDescription></Alert> : null}
      {flow.statusMessage ? <Alert variant="success"><AlertDescription role="status">{flow.statusMessage}</AlertDescription></Alert> : null}
      {flow.step === "pick-files" ? <PickFilesPanel flow={flow} /> : flow.step === "editor" ? <EditorPanel flow={flow} /> : flow.step === "review-write" ? <ReviewWritePanel flow={flow} /> : <HistoryPanel flow={flow} />}
      {nav}
    </div>
  );
}
