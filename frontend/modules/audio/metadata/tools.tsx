// The tools under the tag table: bulk operations, album art, rename from tags and the online lookup.
// Art and rename act on the files at once; lookups only stage cell edits for the review.
import { useEffect, useRef, useState, type ReactElement } from "react";
import { Button } from "../../../kit";
import { DESKTOP_ONLY_MESSAGE, toUserErrorMessage } from "../../../services/errors";
import { openPathDialog } from "../../../services/native";
import { readAudioSecret, ACOUSTID_KEY } from "../settings/secrets";
import { counted, TAG_OP_SECTIONS, type TagOpsConfig, type TagOpSection } from "./tag-ops";
import type { MetadataEditorFlow, TagRow } from "./use-metadata-flow";

function TagPicker({ columns, chosen, onChange, label }: { columns: readonly string[]; chosen: string[]; onChange: (fields: string[]) => void; label: string }) {
  const summary = chosen.length === 0 ? "Choose tags…" : chosen.length <= 3 ? chosen.join(", ") : `${chosen.length} tags`;
  return (
    <details className="tag-picker">
      <summary aria-label={`${label}: ${summary}`}>{summary}</summary>
      <div className="tag-picker-menu">
        <button type="button" onClick={() => onChange([...columns])}>All</button>
        <button type="button" onClick={() => onChange([])}>None</button>
        {columns.map((c) => (
          <label key={c}><input type="checkbox" checked={chosen.includes(c)} onChange={(e) => onChange(e.target.checked ? [...chosen, c] : chosen.filter((f) => f !== c))} /> {c}</label>
        ))}
      </div>
      <p className="tag-tool-note">This operation uses only the tags chosen here.</p>
    </details>
  );
}

const SECTION_TEXTS: Record<TagOpSection, { title: string; description: string }> = {
  setOrClear: { title: "Replace or remove", description: "Overwrite tag values or clear them." },
  append: { title: "Add text to the end", description: "Add a suffix while keeping the current tag value." },
  findReplace: { title: "Find and replace text", description: "Change matching text inside the selected tags." },
  capitalization: { title: "Change capitalization", description: "Apply one consistent letter case to every value." },
  cleanup: { title: "Clean up spaces", description: "Trim surrounding spaces or collapse repeated spaces." },
  numbering: { title: "Number tracks or discs", description: "Generate padded sequence numbers for each album." },
  template: { title: "Build from a template", description: "Combine existing tags into a new value." },
};

function Field({ label, value, onChange, placeholder }: { label: string; value: string; onChange: (v: string) => void; placeholder?: string }) {
  return (
    <label className="tag-tool-field">
      <span>{label}</span>
      <input value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

export function BulkTagOpsPanel({ flow }: { flow: MetadataEditorFlow }) {
  const config = flow.opsConfig;
  const update = <K extends TagOpSection>(section: K, patch: Partial<TagOpsConfig[K]>) => flow.setOpsConfig({ ...config, [section]: { ...config[section], ...patch } });
  const picker = (section: Exclude<TagOpSection, "numbering">) => (
    <TagPicker label={`${SECTION_TEXTS[section].title} tags`} columns={flow.columns} chosen={config[section].fields} onChange={(fields) => update(section, { fields } as never)} />
  );
  const controls: Record<TagOpSection, ReactElement> = {
    setOrClear: (
      <>
        {picker("setOrClear")}
        <label className="tag-tool-field"><span>Action</span>
          <select value={config.setOrClear.mode} onChange={(e) => update("setOrClear", { mode: e.target.value as "set" | "clear" })}>
            <option value="set">Set value</option><option value="clear">Clear value</option>
          </select>
        </label>
        {config.setOrClear.mode === "set" ? <Field label="New tag value" value={config.setOrClear.value} onChange={(value) => update("setOrClear", { value })} /> : null}
      </>
    ),
    append: (<>{picker("append")}<Field label="Text to add" value={config.append.value} onChange={(value) => update("append", { value })} /><Field label="Space or separator" value={config.append.separator} onChange={(separator) => update("append", { separator })} /></>),
    findReplace: (
      <>
        {picker("findReplace")}
        <Field label="Text to find" value={config.findReplace.pattern} onChange={(pattern) => update("findReplace", { pattern })} />
        <Field label="Replace with" value={config.findReplace.replacement} onChange={(replacement) => update("findReplace", { replacement })} />
        <label><input type="checkbox" checked={config.findReplace.regex} onChange={(e) => update("findReplace", { regex: e.target.checked })} /> Use pattern matching</label>
        <label><input type="checkbox" checked={config.findReplace.caseInsensitive} onChange={(e) => update("findReplace", { caseInsensitive: e.target.checked })} /> Ignore uppercase/lowercase</label>
      </>
    ),
    capitalization: (
      <>
        {picker("capitalization")}
        <label className="tag-tool-field"><span>Capitalization</span>
          <select value={config.capitalization.mode} onChange={(e) => update("capitalization", { mode: e.target.value as TagOpsConfig["capitalization"]["mode"] })}>
            <option value="upper">UPPERCASE</option><option value="lower">lowercase</option><option value="title">Title Case</option><option value="sentence">Sentence case</option>
          </select>
        </label>
      </>
    ),
    cleanup: (
      <>
        {picker("cleanup")}
        <label className="tag-tool-field"><span>Clean up</span>
          <select value={config.cleanup.mode} onChange={(e) => update("cleanup", { mode: e.target.value as "trim" | "collapse" })}>
            <option value="trim">Trim surrounding spaces</option><option value="collapse">Collapse repeated spaces</option>
          </select>
        </label>
      </>
    ),
    numbering: (
      <>
        <label className="tag-tool-field"><span>Number</span>
          <select value={config.numbering.field} onChange={(e) => update("numbering", { field: e.target.value as "track" | "disc" })}><option value="track">Track</option><option value="disc">Disc</option></select>
        </label>
        <Field label="Start at" value={String(config.numbering.start)} onChange={(start) => update("numbering", { start })} />
        <Field label="Minimum digits" value={String(config.numbering.padTo)} onChange={(padTo) => update("numbering", { padTo })} />
        <label className="tag-tool-field"><span>Restart numbering</span>
          <select value={config.numbering.groupBy} onChange={(e) => update("numbering", { groupBy: e.target.value as "album" | "none" })}><option value="album">For each album</option><option value="none">Never</option></select>
        </label>
      </>
    ),
    template: (<>{picker("template")}<Field label="Template" value={config.template.template} placeholder="{artist} - {title}" onChange={(template) => update("template", { template })} /><p className="tag-tool-note">Use fields like {"{artist}"}, {"{filename}"}, or {"{path[N]}"}.</p></>),
  };
  return (
    <div className="tag-ops">
      <p className="tag-tool-note">
        {flow.enabledOpCount} operation(s) enabled. Applies to {flow.selectedRowCount.toLocaleString("en-US")} selected file(s). Operations run from top to bottom. Nothing has been written yet.
        {" "}<Button size="sm" variant="outline" onClick={flow.resetPendingOps}>Reset operations</Button>
      </p>
      <ol className="tag-ops-list">
        {TAG_OP_SECTIONS.map((section, i) => (
          <li key={section} className="tag-op-card">
            <h4>{i + 1}. {SECTION_TEXTS[section].title}</h4>
            <p className="tag-tool-note">{SECTION_TEXTS[section].description}</p>
            <label><input type="checkbox" checked={config[section].enabled} onChange={(e) => update(section, { enabled: e.target.checked } as never)} aria-label={`Include this operation: ${SECTION_TEXTS[section].title}`} /> Include this operation</label>
            <div className="tag-op-controls">{controls[section]}</div>
          </li>
        ))}
      </ol>
    </div>
  );
}

export function MetadataArtworkPanel({ flow }: { flow: MetadataEditorFlow }) {
  const [running, setRunning] = useState(false);
  const files = flow.getLoadedSelectedFiles();
  const run = async (kind: "embed" | "extract") => {
    if (files.length === 0) return flow.setError("Select rows first.");
    if (!flow.client) return flow.setError(DESKTOP_ONLY_MESSAGE);
    const chosen = kind === "embed"
      ? await openPathDialog({ memoryKey: "audio.metadata.embed-art-file", title: "Select cover image", filters: [{ name: "Image", extensions: ["jpg", "jpeg", "png"] }] }).catch(() => null)
      : await openPathDialog({ memoryKey: "audio.metadata.extract-art-folder", title: "Select output folder", directory: true }).catch(() => null);
    const picked = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!picked) return;
    setRunning(true);
    try {
      if (kind === "embed") {
        const { rows } = await flow.client.embedArt({ files, artFile: picked });
        const ok = rows.filter((r: { status: string }) => r.status === "completed").length;
        flow.setMessage(`Embedded art (${ok} ok, ${rows.length - ok} failed).`);
      } else {
        const { rows } = await flow.client.extractArt({ files, outputFolder: picked });
        const ok = rows.filter((r: { status: string }) => r.status === "completed").length;
        const kept = rows.filter((r: { keptExisting?: boolean }) => r.keptExisting).length;
        flow.setMessage(kept > 0 ? `Extracted art (${ok}/${rows.length}). ${kept} saved under a new name because a file with that name already exists; existing files were not changed.` : `Extracted art (${ok}/${rows.length}).`);
      }
    } catch (error) {
      flow.setError(toUserErrorMessage(error, "metadata-art-embed"));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="tag-tool">
      <p>{files.length > 0 ? `${counted(files.length, "file")} selected.` : "Select one or more rows in the table first."}</p>
      <div className="tag-tool-actions">
        <Button variant="outline" disabled={running} onClick={() => void run("embed")}>Embed cover image</Button>
        <Button variant="outline" disabled={running} onClick={() => void run("extract")}>Extract embedded art</Button>
      </div>
    </div>
  );
}

export function RenameFromTagsPanel({ flow }: { flow: MetadataEditorFlow }) {
  const [template, setTemplate] = useState("{track:02} - {artist} - {title}");
  const [preview, setPreview] = useState(true);
  const [running, setRunning] = useState(false);
  const run = async () => {
    const rows: TagRow[] = flow.getLoadedSelectedRows();
    if (rows.length === 0) return flow.setError("Select at least one row.");
    if (!flow.client) return flow.setError(DESKTOP_ONLY_MESSAGE);
    setRunning(true);
    try {
      const answer = await flow.client.renameFromTags({ rows, template, dryRun: preview });
      const list = answer.rows as { status: string; inputFile: string; outputFile?: string }[];
      const n = (s: string) => list.filter((r) => r.status === s).length;
      flow.setMessage(`${preview ? "Rename preview" : "Rename complete"}: ${n("completed")} ok, ${n("skipped")} skipped, ${n("failed")} failed.`);
      // The session already follows the renamed files; edits and selection follow them here.
      if (!preview) flow.followRenames(list.filter((r) => r.status === "completed" && r.outputFile).map((r) => ({ from: r.inputFile, to: r.outputFile as string })));
    } catch (error) {
      flow.setError(toUserErrorMessage(error, "metadata-rename-from-tags"));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="tag-tool">
      <Field label="Filename template" value={template} placeholder="{track:02} - {artist} - {title}" onChange={setTemplate} />
      <p className="tag-tool-note">Use tag placeholders like {"{track:02}"}, {"{artist}"}, or {"{title}"}. Existing names get a -copy(N) suffix on collision.</p>
      <label><input type="checkbox" checked={preview} onChange={(e) => setPreview(e.target.checked)} /> Preview only (don't change files)</label>
      <div className="tag-tool-actions"><Button variant="outline" disabled={running} onClick={() => void run()}>Rename from tags</Button></div>
    </div>
  );
}

interface ReleaseMatch { releaseId: string; title: string; artist: string; albumArtist?: string; year?: string; trackCount: number }
interface ReleaseSearch { id: string; files: string[]; query: string; matches: ReleaseMatch[]; status: string }
interface Identification { inputFile: string; status: string; title: string; artist: string; detail: string }

export function identificationNextStep(detail: string | undefined): string {
  const d = (detail ?? "").toLowerCase();
  if (d.includes("fpcalc")) return "Audio identification tool missing. Open Audio settings to install Chromaprint/fpcalc.";
  if (d.includes("api key")) return "Add an AcoustID API key in Settings > Audio > Metadata.";
  return detail || "--";
}

/** The search text of a file: its artists and album, else its title, else its cleaned file name. */
export function lookupTerms(row: TagRow): { artist: string; release: string; text: string } {
  const artist = row.tags.albumartist || row.tags.artist || "";
  const release = row.tags.album || "";
  const base = (row.inputFile.split(/[\\/]/).pop() ?? "").replace(/\.[^.]*$/, "");
  const fallback = base.replace(/_+/g, " ").replace(/^\d+[\s._-]+/, "").trim();
  const text = [artist, release].filter((s) => s !== "").join(" ") || row.tags.title || fallback;
  return { artist, release, text };
}

export function MetadataLookupPanel({ flow }: { flow: MetadataEditorFlow }) {
  const [query, setQuery] = useState("");
  const [artist, setArtist] = useState("");
  const [release, setRelease] = useState("");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState("");
  const [searches, setSearches] = useState<ReleaseSearch[]>([]);
  const [ids, setIds] = useState<Identification[]>([]);
  const [choosing, setChoosing] = useState<ReleaseSearch | null>(null);
  const [queued, setQueued] = useState(false);
  const abort = useRef<AbortController | null>(null);
  const key = flow.lookupSelectionKey;
  useEffect(() => {
    abort.current?.abort();
    setSearches([]); setIds([]); setProgress(""); setQueued(false); setChoosing(null); setBusy(false);
  }, [key]);

  const begin = () => { const c = new AbortController(); abort.current = c; setBusy(true); return c; };
  const stage = (files: string[], fields: Record<string, string>) => {
    for (const f of files) for (const [field, value] of Object.entries(fields)) flow.setCellValue(f, field, value);
    setQueued(true);
    setChoosing(null);
    flow.setMessage(`Queued tag changes for ${files.length} selected file(s). Review changes before saving; nothing has been written.`);
  };

  const searchText = async () => {
    if (busy) return;
    if (!flow.client) return flow.setError(DESKTOP_ONLY_MESSAGE);
    const q = query.trim(), a = artist.trim(), r = release.trim();
    if (q === "" && a === "" && r === "") return flow.setError("Enter an artist, album or search query.");
    const c = begin();
    setSearches([]); setIds([]); setProgress(""); setQueued(false);
    try {
      const rows = flow.selectedRowCount > 0 ? await flow.loadSelectedLookupRows(c.signal) : [];
      const answer = await flow.client.lookupMusicBrainz({ ...(q !== "" ? { query: q } : { artist: a, release: r }), limit: 10, allowOnline: true });
      if (c.signal.aborted) return;
      const matches = answer.matches as ReleaseMatch[];
      setSearches([{ id: "1", files: rows.map((row) => row.inputFile), query: q || [a, r].filter(Boolean).join(" "), matches, status: matches.length ? `${matches.length} matches` : "No matches. Edit the text search or try audio identification." }]);
      flow.setMessage(`Found ${matches.length} release(s).`);
      setProgress(`Looked up 1 of 1 searches for ${rows.length} selected files.`);
    } catch (error) {
      if (!c.signal.aborted) flow.setError(toUserErrorMessage(error, "metadata-lookup-mb"));
    } finally {
      setBusy(false);
    }
  };

  const lookUpSelected = async () => {
    if (busy) return;
    if (flow.selectedRowCount === 0) return flow.setError("Select at least one file to look up.");
    if (!flow.client) return flow.setError(DESKTOP_ONLY_MESSAGE);
    const c = begin();
    setSearches([]); setIds([]); setProgress(""); setQueued(false);
    try {
      const rows = await flow.loadSelectedLookupRows(c.signal);
      const groups = new Map<string, { artist: string; release: string; text: string; files: string[] }>();
      for (const row of rows) {
        const terms = lookupTerms(row);
        if (terms.text === "") throw new Error("Selected files have no usable tags or filenames. Search by text instead.");
        const key = terms.text.toLowerCase();
        const group = groups.get(key) ?? { ...terms, files: [] };
        group.files.push(row.inputFile);
        groups.set(key, group);
      }
      const done: ReleaseSearch[] = [];
      let i = 0;
      for (const g of groups.values()) {
        if (c.signal.aborted) return;
        i += 1;
        let search: ReleaseSearch;
        try {
          const payload = g.artist !== "" || g.release !== "" ? { artist: g.artist, release: g.release } : { query: g.text };
          const answer = await flow.client.lookupMusicBrainz({ ...payload, limit: 10, allowOnline: true });
          const matches = answer.matches as ReleaseMatch[];
          search = { id: String(i), files: g.files, query: g.text, matches, status: matches.length ? `${matches.length} matches` : "No matches. Edit the text search or try audio identification." };
        } catch (error) {
          search = { id: String(i), files: g.files, query: g.text, matches: [], status: toUserErrorMessage(error, "metadata-lookup-mb") };
        }
        if (c.signal.aborted) return;
        done.push(search);
        setSearches([...done]);
        setProgress(`Looked up ${i} of ${groups.size} searches for ${rows.length} selected files.`);
      }
    } catch (error) {
      if (!c.signal.aborted) flow.setError(toUserErrorMessage(error, "metadata-lookup-mb"));
    } finally {
      setBusy(false);
    }
  };

  const identify = async () => {
    if (busy) return;
    if (flow.selectedRowCount === 0) return flow.setError("Select at least one file to identify.");
    if (!flow.client) return flow.setError(DESKTOP_ONLY_MESSAGE);
    const c = begin();
    setIds([]); setProgress("");
    try {
      const rows = await flow.loadSelectedLookupRows(c.signal);
      // The key lives in the credential store and goes only with the command that uses it.
      const apiKey = (await readAudioSecret(ACOUSTID_KEY).catch(() => null)) ?? "";
      const got: Identification[] = [];
      for (let i = 0; i < rows.length; i += 25) {
        if (c.signal.aborted) return;
        const batch = rows.slice(i, i + 25).map((r) => r.inputFile);
        const answer = await flow.client.fingerprintAcoustId({ files: batch, apiKey, allowOnline: true });
        if (c.signal.aborted) return;
        for (const r of answer.rows as Identification[]) {
          if (!batch.includes(r.inputFile)) throw new Error("Audio identification returned a file outside the selection. No matches were queued.");
          got.push(r);
        }
        setIds([...got]);
      }
      flow.setMessage(`Identified ${got.length} file(s).`);
    } catch (error) {
      if (!c.signal.aborted) flow.setError(toUserErrorMessage(error, "metadata-lookup-acoustid"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="tag-tool ph-no-capture">
      <h4>Search by text</h4>
      <Field label="Artist, album or search query" value={query} placeholder="Artist Album" onChange={setQuery} />
      <details><summary>Refine artist and album</summary>
        <Field label="Artist" value={artist} onChange={setArtist} />
        <Field label="Release / Album" value={release} onChange={setRelease} />
      </details>
      <p className="tag-tool-note">Sends your search text to MusicBrainz. Searching does not change files. Choose a match, then review tag changes before saving.</p>
      <div className="tag-tool-actions">
        <Button variant="outline" disabled={busy} onClick={() => void searchText()}>Search by text</Button>
      </div>
      <h4>Look up selected files</h4>
      <p className="tag-tool-note">{counted(flow.selectedRowCount, "file")} selected. Uses artist and album tags, or filenames when tags are missing. Search terms go to MusicBrainz; audio files are not uploaded.</p>
      <div className="tag-tool-actions">
        <Button variant="outline" disabled={busy || flow.selectedRowCount === 0} onClick={() => void lookUpSelected()}>Look up selected files ({flow.selectedRowCount})</Button>
      </div>
      <details><summary>Identify audio when tags are missing</summary>
        <p className="tag-tool-note">AcoustID sends fingerprints and duration, not audio files. Requires fpcalc and an AcoustID API key in Audio settings. Missing setup is reported without changing files.</p>
        <Button variant="outline" disabled={busy || flow.selectedRowCount === 0} onClick={() => void identify()}>Identify selected audio ({flow.selectedRowCount})</Button>
      </details>
      <div className="tag-tool-actions">
        {busy ? <Button variant="ghost" onClick={() => { abort.current?.abort(); setBusy(false); setProgress("Lookup cancelled. Completed matches are retained."); }}>Cancel lookup</Button> : null}
      </div>
      <p role="status">{progress}</p>
      {searches.length > 0 ? (
        <table className="tag-tool-table"><thead><tr><th>Search</th><th>Selected files</th><th>Result</th><th>Matches</th></tr></thead>
          <tbody>{searches.map((s) => (
            <tr key={s.id}><td>{s.query}</td><td>{s.files.length}</td><td>{s.status}</td><td><Button size="sm" variant="outline" disabled={busy || s.matches.length === 0} onClick={() => setChoosing(s)}>Review matches</Button></td></tr>
          ))}</tbody></table>
      ) : null}
      {choosing ? (
        <div role="dialog" aria-label="Choose a release match" className="tag-match-dialog">
          <p>Queue album tags for exactly {choosing.files.length} selected file(s). Track titles stay unchanged. Review the before/after changes before saving.</p>
          {choosing.matches.map((m) => (
            <div key={m.releaseId} className="tag-match">
              <strong>{m.title}</strong> <span>{m.artist} · {m.year ?? "Year unknown"} · {m.trackCount} tracks</span>
              <Button size="sm" disabled={busy || choosing.files.length === 0} onClick={() => stage(choosing.files, { album: m.title, albumartist: m.albumArtist ?? m.artist, ...(m.year ? { date: m.year } : {}) })}>Queue album tags for {choosing.files.length} file(s)</Button>
            </div>
          ))}
          <Button variant="ghost" onClick={() => setChoosing(null)}>Cancel</Button>
        </div>
      ) : null}
      {ids.length > 0 ? (
        <table className="tag-tool-table"><thead><tr><th>Selected file</th><th>Identification</th><th>Title</th><th>Artist</th><th>Reason / next step</th><th>Match</th></tr></thead>
          <tbody>{ids.map((r) => (
            <tr key={r.inputFile}><td>{r.inputFile}</td><td>{r.status}</td><td>{r.title}</td><td>{r.artist}</td><td>{identificationNextStep(r.detail)}</td>
              <td><Button size="sm" variant="outline" disabled={busy || r.status !== "matched"} onClick={() => stage([r.inputFile], { ...(r.title ? { title: r.title } : {}), ...(r.artist ? { artist: r.artist } : {}) })}>Queue match for 1 file</Button></td></tr>
          ))}</tbody></table>
      ) : null}
      {queued ? <Button onClick={() => void flow.prepareReview()}>Review tag changes before saving</Button> : null}
    </div>
  );
}
