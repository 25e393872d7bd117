// The rows the table shows: the page never holds all of them, it asks the engine's tag session for
// windows around what is on screen, caches them by index and asks again while the scan moves on.
import { useCallback, useEffect } from "react";
import { DEFAULT_TAG_COLUMNS } from "./tag-ops";
import type { MetadataState } from "./use-metadata-state";

export function useTagWindow(s: MetadataState) {
  const { client, sessionId, total, scanned, filterQuery, fail, setDiscoveredColumns, setScanned, setVisibleTotal, setDataVersion, setFilterQueryState } = s;
  const { cache, lastWindow, repoll, windowGen, live } = s;

  const resetCache = useCallback(() => {
    cache.current = new Map();
    lastWindow.current = null;
    if (repoll.current) clearTimeout(repoll.current);
    repoll.current = null;
    windowGen.current += 1;
    setDataVersion((v) => v + 1);
  }, []);

  const ensureWindow = useCallback((startIn: number, countIn: number) => {
    const { client: c, sessionId: id, total: t, filterQuery: q } = live.current;
    if (!c || !id || t === 0) return;
    const start = Math.max(0, Math.min(startIn, t));
    let count = Math.max(0, Math.min(countIn, t - start));
    if (count === 0 && q === "") return;
    if (q !== "") count = Math.max(count, 1);
    lastWindow.current = { start, count };
    const gen = ++windowGen.current;
    if (repoll.current) clearTimeout(repoll.current);
    repoll.current = null;
    Promise.resolve(c.getTagWindow({ sessionId: id, start, count, query: q }))
      .then((answer) => {
        if (gen !== windowGen.current) return;
        const rows = answer.rows ?? [];
        const seen = new Set<string>([...DEFAULT_TAG_COLUMNS]);
        const fresh: string[] = [];
        for (const row of rows) {
          cache.current.set(row.index, row);
          for (const field of Object.keys(row.row?.tags ?? {})) if (!seen.has(field)) { seen.add(field); fresh.push(field); }
        }
        if (fresh.length > 0) setDiscoveredColumns((prev) => [...prev, ...fresh.filter((f) => !prev.includes(f))]);
        if (typeof answer.scanned === "number") setScanned(answer.scanned);
        setVisibleTotal(typeof answer.visibleTotal === "number" ? answer.visibleTotal : answer.total ?? t);
        setDataVersion((v) => v + 1);
        const pending = rows.some((r) => r.status === "pending");
        if (pending && (answer.scanned ?? 0) < (answer.total ?? t)) {
          repoll.current = setTimeout(() => { const w = lastWindow.current; if (w) ensureWindow(w.start, w.count); }, 400);
        }
      })
      .catch((error: unknown) => { if (gen === windowGen.current) fail(error); });
  }, [fail, setDiscoveredColumns, setScanned]);

  const requestAgain = useCallback(() => {
    const w = lastWindow.current;
    if (w) ensureWindow(w.start, w.count);
    else ensureWindow(0, Math.min(40, live.current.total));
  }, [ensureWindow]);

  // While a filter is set during the scan, the rows are asked for again as the scan moves on.
  useEffect(() => {
    if (filterQuery === "" || scanned >= total) return;
    const timer = setTimeout(requestAgain, 400);
    return () => clearTimeout(timer);
  }, [filterQuery, scanned, total, requestAgain]);

  const sortBy = useCallback(async (field: string, direction: "asc" | "desc") => {
    if (!client || !sessionId) return;
    try {
      await client.sortTagSession({ sessionId, field, direction });
      resetCache();
      ensureWindow(0, Math.min(40, total));
    } catch (error) { fail(error); }
  }, [client, ensureWindow, fail, resetCache, sessionId, total]);

  const setFilterQuery = useCallback((text: string) => {
    const q = text.trim();
    if (q === live.current.filterQuery) return;
    setFilterQueryState(q);
    live.current = { ...live.current, filterQuery: q };
    resetCache();
    ensureWindow(0, Math.min(40, live.current.total));
  }, [ensureWindow, resetCache]);

  return { resetCache, ensureWindow, sortBy, setFilterQuery };
}

export type TagWindow = ReturnType<typeof useTagWindow>;
