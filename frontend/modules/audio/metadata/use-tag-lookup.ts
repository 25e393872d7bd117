// The online lookup's work: searching releases by text or by the selected files' tags, identifying the
// selected files by their sound, and staging a chosen match as cell edits for the review.
import { useEffect, useRef, useState } from "react";
import { toUserErrorMessage } from "../../../services/errors";
import type { Translator } from "../../../services/i18n";
import { useT } from "../../../services/i18n-provider";
import { readAudioSecret, ACOUSTID_KEY } from "../settings/secrets";
import type { Identification, ReleaseMatch } from "../answers";
import { count } from "./tool-parts";
import type { MetadataEditorFlow, TagRow } from "./use-metadata-flow";

export interface ReleaseSearch { id: string; files: string[]; query: string; matches: ReleaseMatch[]; status: string }

/** What to do next about a file the sound lookup could not identify. */
export function identificationNextStep(detail: string | undefined, t: Translator): string {
  const d = (detail ?? "").toLowerCase();
  if (d.includes("fpcalc")) return t("audio.lookup.toolMissing");
  if (d.includes("api key")) return t("audio.lookup.keyMissing");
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

export function useTagLookup(flow: MetadataEditorFlow) {
  const t = useT();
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

  const matchStatus = (found: number) => (found > 0 ? t("audio.lookup.matches", count(found)) : t("audio.lookup.noMatches"));
  const begin = () => { const c = new AbortController(); abort.current = c; setBusy(true); return c; };
  const stage = (files: string[], fields: Record<string, string>) => {
    for (const f of files) for (const [field, value] of Object.entries(fields)) flow.setCellValue(f, field, value);
    setQueued(true);
    setChoosing(null);
    flow.setMessage(t("audio.lookup.queued", count(files.length)));
  };

  const searchText = async () => {
    if (busy) return;
    if (!flow.client) return flow.setError(t("audio.tagTools.desktopOnly"));
    const q = query.trim(), a = artist.trim(), r = release.trim();
    if (q === "" && a === "" && r === "") return flow.setError(t("audio.lookup.enterText"));
    const c = begin();
    setSearches([]); setIds([]); setProgress(""); setQueued(false);
    try {
      const rows = flow.selectedRowCount > 0 ? await flow.loadSelectedLookupRows(c.signal) : [];
      const answer = await flow.client.lookupMusicBrainz({ ...(q !== "" ? { query: q } : { artist: a, release: r }), limit: 10, allowOnline: true });
      if (c.signal.aborted) return;
      const matches: ReleaseMatch[] = answer.matches;
      setSearches([{ id: "1", files: rows.map((row) => row.inputFile), query: q || [a, r].filter(Boolean).join(" "), matches, status: matchStatus(matches.length) }]);
      flow.setMessage(t("audio.lookup.found", count(matches.length)));
      setProgress(t("audio.lookup.progress", { done: 1, total: 1, ...count(rows.length) }));
    } catch (error) {
      if (!c.signal.aborted) flow.setError(toUserErrorMessage(error, "metadata-lookup-mb"));
    } finally {
      setBusy(false);
    }
  };

  const lookUpSelected = async () => {
    if (busy) return;
    if (flow.selectedRowCount === 0) return flow.setError(t("audio.lookup.selectToLookUp"));
    if (!flow.client) return flow.setError(t("audio.tagTools.desktopOnly"));
    const c = begin();
    setSearches([]); setIds([]); setProgress(""); setQueued(false);
    try {
      const rows = await flow.loadSelectedLookupRows(c.signal);
      const groups = new Map<string, { artist: string; release: string; text: string; files: string[] }>();
      for (const row of rows) {
        const terms = lookupTerms(row);
        if (terms.text === "") throw new Error(t("audio.lookup.noTerms"));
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
          const matches: ReleaseMatch[] = answer.matches;
          search = { id: String(i), files: g.files, query: g.text, matches, status: matchStatus(matches.length) };
        } catch (error) {
          search = { id: String(i), files: g.files, query: g.text, matches: [], status: toUserErrorMessage(error, "metadata-lookup-mb") };
        }
        if (c.signal.aborted) return;
        done.push(search);
        setSearches([...done]);
        setProgress(t("audio.lookup.progress", { done: i, total: groups.size, ...count(rows.length) }));
      }
    } catch (error) {
      if (!c.signal.aborted) flow.setError(toUserErrorMessage(error, "metadata-lookup-mb"));
    } finally {
      setBusy(false);
    }
  };

  const identify = async () => {
    if (busy) return;
    if (flow.selectedRowCount === 0) return flow.setError(t("audio.lookup.selectToIdentify"));
    if (!flow.client) return flow.setError(t("audio.tagTools.desktopOnly"));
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
        for (const r of answer.rows) {
          if (!batch.includes(r.inputFile)) throw new Error(t("audio.lookup.outsideSelection"));
          got.push(r);
        }
        setIds([...got]);
      }
      flow.setMessage(t("audio.lookup.identified", count(got.length)));
    } catch (error) {
      if (!c.signal.aborted) flow.setError(toUserErrorMessage(error, "metadata-lookup-acoustid"));
    } finally {
      setBusy(false);
    }
  };

  const cancel = () => {
    abort.current?.abort();
    setBusy(false);
    setProgress(t("audio.lookup.cancelled"));
  };

  return { query, setQuery, artist, setArtist, release, setRelease, busy, progress, searches, ids, choosing, setChoosing, queued, stage, searchText, lookUpSelected, identify, cancel };
}
