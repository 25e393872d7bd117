// The online lookup under the tag table: a text search, a lookup of the selected files by their tags, and
// identification by sound. Lookups only stage cell edits; the review writes them.
import { Button } from "../../../kit";
import type { Translator } from "../../../services/i18n";
import { useT } from "../../../services/i18n-provider";
import type { Identification } from "../answers";
import { count, Field } from "./tool-parts";
import type { MetadataEditorFlow } from "./use-metadata-flow";
import { identificationNextStep, useTagLookup, type ReleaseSearch } from "./use-tag-lookup";

type Stage = (files: string[], fields: Record<string, string>) => void;

function SearchTable({ searches, busy, onReview, t }: { searches: ReleaseSearch[]; busy: boolean; onReview: (s: ReleaseSearch) => void; t: Translator }) {
  return (
    <table className="tag-tool-table"><thead><tr><th>{t("audio.lookup.col.search")}</th><th>{t("audio.lookup.col.files")}</th><th>{t("audio.lookup.col.result")}</th><th>{t("audio.lookup.col.matches")}</th></tr></thead>
      <tbody>{searches.map((s) => (
        <tr key={s.id}><td>{s.query}</td><td>{s.files.length}</td><td>{s.status}</td><td><Button size="sm" variant="outline" disabled={busy || s.matches.length === 0} onClick={() => onReview(s)}>{t("audio.lookup.review")}</Button></td></tr>
      ))}</tbody></table>
  );
}

function MatchDialog({ choosing, busy, stage, onClose, t }: { choosing: ReleaseSearch; busy: boolean; stage: Stage; onClose: () => void; t: Translator }) {
  return (
    <div role="dialog" aria-label={t("audio.lookup.chooseMatch")} className="tag-match-dialog">
      <p>{t("audio.lookup.queueIntro", count(choosing.files.length))}</p>
      {choosing.matches.map((m) => (
        <div key={m.releaseId} className="tag-match">
          <strong>{m.title}</strong> <span>{m.artist} · {m.year ?? t("audio.lookup.yearUnknown")} · {t("audio.lookup.tracks", count(m.trackCount))}</span>
          <Button size="sm" disabled={busy || choosing.files.length === 0} onClick={() => stage(choosing.files, { album: m.title, albumartist: m.albumArtist ?? m.artist, ...(m.year ? { date: m.year } : {}) })}>{t("audio.lookup.queueAlbum", count(choosing.files.length))}</Button>
        </div>
      ))}
      <Button variant="ghost" onClick={onClose}>{t("audio.tags.cancel")}</Button>
    </div>
  );
}

function IdentificationTable({ ids, busy, stage, t }: { ids: Identification[]; busy: boolean; stage: Stage; t: Translator }) {
  return (
    <table className="tag-tool-table"><thead><tr><th>{t("audio.lookup.col.file")}</th><th>{t("audio.lookup.col.identification")}</th><th>{t("audio.rip.title")}</th><th>{t("audio.rip.artist")}</th><th>{t("audio.lookup.col.next")}</th><th>{t("audio.lookup.col.match")}</th></tr></thead>
      <tbody>{ids.map((r) => (
        <tr key={r.inputFile}><td>{r.inputFile}</td><td>{r.status}</td><td>{r.title}</td><td>{r.artist}</td><td>{identificationNextStep(r.detail, t)}</td>
          <td><Button size="sm" variant="outline" disabled={busy || r.status !== "matched"} onClick={() => stage([r.inputFile], { ...(r.title ? { title: r.title } : {}), ...(r.artist ? { artist: r.artist } : {}) })}>{t("audio.lookup.queueOne")}</Button></td></tr>
      ))}</tbody></table>
  );
}

export function MetadataLookupPanel({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  const l = useTagLookup(flow);
  const busy = l.busy;
  return (
    <div className="tag-tool ph-no-capture">
      <h4>{t("audio.lookup.searchTitle")}</h4>
      <Field label={t("audio.lookup.query")} value={l.query} placeholder={t("audio.lookup.queryPlaceholder")} onChange={l.setQuery} />
      <details><summary>{t("audio.lookup.refine")}</summary>
        <Field label={t("audio.rip.artist")} value={l.artist} onChange={l.setArtist} />
        <Field label={t("audio.lookup.release")} value={l.release} onChange={l.setRelease} />
      </details>
      <p className="tag-tool-note">{t("audio.lookup.searchNote")}</p>
      <div className="tag-tool-actions">
        <Button variant="outline" disabled={busy} onClick={() => void l.searchText()}>{t("audio.lookup.searchTitle")}</Button>
      </div>
      <h4>{t("audio.lookup.selectedTitle")}</h4>
      <p className="tag-tool-note">{t("audio.lookup.selectedNote", count(flow.selectedRowCount))}</p>
      <div className="tag-tool-actions">
        <Button variant="outline" disabled={busy || flow.selectedRowCount === 0} onClick={() => void l.lookUpSelected()}>{t("audio.lookup.lookUpButton", { n: flow.selectedRowCount })}</Button>
      </div>
      <details><summary>{t("audio.lookup.identifyTitle")}</summary>
        <p className="tag-tool-note">{t("audio.lookup.identifyNote")}</p>
        <Button variant="outline" disabled={busy || flow.selectedRowCount === 0} onClick={() => void l.identify()}>{t("audio.lookup.identifyButton", { n: flow.selectedRowCount })}</Button>
      </details>
      <div className="tag-tool-actions">
        {busy ? <Button variant="ghost" onClick={l.cancel}>{t("audio.lookup.cancel")}</Button> : null}
      </div>
      <p role="status">{l.progress}</p>
      {l.searches.length > 0 ? <SearchTable searches={l.searches} busy={busy} onReview={l.setChoosing} t={t} /> : null}
      {l.choosing ? <MatchDialog choosing={l.choosing} busy={busy} stage={l.stage} onClose={() => l.setChoosing(null)} t={t} /> : null}
      {l.ids.length > 0 ? <IdentificationTable ids={l.ids} busy={busy} stage={l.stage} t={t} /> : null}
      {l.queued ? <Button onClick={() => void flow.prepareReview()}>{t("audio.lookup.reviewChanges")}</Button> : null}
    </div>
  );
}
