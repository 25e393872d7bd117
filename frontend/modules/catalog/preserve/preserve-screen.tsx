// Preserve: every indexed file carries a mark (undecided, preserved or skipped) that lives with its
// catalog row, so files on unplugged drives can be triaged too. The screen lists rows by mark, 100 at a
// time, searches their paths and sets marks for one row or a selection.
import { useCallback, useEffect, useRef, useState } from "react";
import { Badge } from "../../../kit/badge";
import { Button } from "../../../kit/button";
import { Card, CardHeader, CardPanel, CardTitle } from "../../../kit/card";
import { PageHeader } from "../../../kit/page-components";
import "../save/save.css";
import { formatCount } from "../../../services/format";
import { useT } from "../../../services/i18n-provider";
import { catalogEngineApi } from "../catalog-engine";
import { Notice } from "../library";
import { errorText } from "../save/model";
import type { SaveApi } from "../save/rescue";
import type { PreserveItem, PreserveList, PreserveMark } from "../save/types";

export type PreserveFilter = PreserveMark | "all";
export const PRESERVE_FILTERS: readonly PreserveFilter[] = ["undecided", "preserved", "skipped", "all"];
export const PRESERVE_PAGE = 100;
const SEARCH_DELAY_MS = 250;
const FILTER_LABELS = {
  undecided: "catalog.preserve.undecided",
  preserved: "catalog.preserve.preserved",
  skipped: "catalog.preserve.skipped",
  all: "catalog.preserve.all",
} as const;

const EMPTY: PreserveList = { items: [], total: 0, counts: { preserved: 0, skipped: 0, undecided: 0 } };

type PreserveApi = Pick<SaveApi, "catalogListPreserveItems" | "catalogSetPreserveMark">;

// The listed rows: the tab and search that choose them, the pages loaded so far and the ticked rows.
// A newer request wins over an older one still under way.
function usePreserveList(api: PreserveApi) {
  const t = useT();
  const [filter, setFilter] = useState<PreserveFilter>("undecided");
  const [search, setSearch] = useState("");
  const [list, setList] = useState<PreserveList>(EMPTY);
  const [loaded, setLoaded] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<PreserveItem["id"]>>(new Set());
  const request = useRef(0);
  const query = useRef({ filter, search });
  query.current = { filter, search };

  const load = useCallback(
    async (offset: number) => {
      const ticket = ++request.current;
      const { filter: f, search: s } = query.current;
      setLoading(true);
      setError(null);
      try {
        const answer = await api.catalogListPreserveItems({
          ...(f === "all" ? {} : { status: f }),
          ...(s.trim() ? { search: s.trim() } : {}),
          limit: PRESERVE_PAGE,
          offset,
        });
        if (ticket !== request.current) return;
        setList((current) => ({ items: offset === 0 ? answer.items : [...current.items, ...answer.items], total: answer.total, counts: answer.counts }));
        if (offset === 0) setSelected(new Set());
        setLoaded(true);
      } catch (e) {
        if (ticket === request.current) setError(errorText(e) ?? t("catalog.preserve.loadFailed"));
      } finally {
        if (ticket === request.current) setLoading(false);
      }
    },
    [api, t],
  );

  // A new tab loads at once; typing waits for a pause.
  useEffect(() => {
    setList((l) => ({ ...l, items: [] }));
    setLoaded(false);
    if (!search.trim()) {
      void load(0);
      return;
    }
    const timer = setTimeout(() => void load(0), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [filter, search, load]);

  const counts = list.counts;
  const countOf = (f: PreserveFilter) => (f === "all" ? counts.preserved + counts.skipped + counts.undecided : counts[f]);
  const anyRows = counts.preserved + counts.skipped + counts.undecided > 0;
  const allSelected = list.items.length > 0 && list.items.every((i) => selected.has(i.id));
  const toggle = (id: PreserveItem["id"], on: boolean) =>
    setSelected((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  const toggleAll = () => setSelected(allSelected ? new Set() : new Set(list.items.map((i) => i.id)));
  return { filter, setFilter, search, setSearch, list, loaded, loading, error, setError, selected, load, countOf, anyRows, allSelected, toggle, toggleAll };
}

type PreserveListModel = ReturnType<typeof usePreserveList>;

// Setting marks: one row or the selection, then the first page again.
function usePreserveMarks(api: PreserveApi, rows: PreserveListModel) {
  const t = useT();
  const [marking, setMarking] = useState(false);
  const { load, setError } = rows;
  const mark = async (ids: PreserveItem["id"][], status: "preserved" | "skipped") => {
    if (ids.length === 0) return;
    setMarking(true);
    setError(null);
    try {
      await api.catalogSetPreserveMark({ fileIds: ids, status });
      await load(0);
    } catch (e) {
      setError(errorText(e) ?? t("catalog.preserve.markFailed"));
    } finally {
      setMarking(false);
    }
  };
  return { marking, mark };
}

type PreserveMarks = ReturnType<typeof usePreserveMarks>;

export function PreserveScreen({ navigate, api = catalogEngineApi }: { navigate: (path: string) => void; api?: PreserveApi }) {
  const t = useT();
  const rows = usePreserveList(api);
  const marks = usePreserveMarks(api, rows);
  const { list, loaded, loading, error } = rows;

  return (
    <div className="catalog-screen preserve-screen">
      <PageHeader
        title={t("catalog.preserve.title")}
        subtitle={t("catalog.preserve.subtitle")}
        actions={
          <Button variant="outline" disabled={loading || marks.marking} onClick={() => void rows.load(0)}>
            {t("catalog.refresh")}
          </Button>
        }
      />
      <PreserveTabs rows={rows} />
      <Card>
        <PreserveToolbar rows={rows} marks={marks} />
        <CardPanel className="catalog-form">
          {error ? <Notice tone="error">{error}</Notice> : null}
          {loading ? <p className="catalog-empty-line" role="status">{t("catalog.preserve.loading")}</p> : null}
          {loaded && list.total > 0 ? <p className="catalog-notice">{t("catalog.preserve.showing", { loaded: formatCount(list.items.length), total: formatCount(list.total) })}</p> : null}
          {loaded && list.items.length === 0 ? <PreserveEmpty anyRows={rows.anyRows} showAll={() => rows.setFilter("all")} navigate={navigate} /> : null}
          {list.items.length > 0 ? <PreserveTable rows={rows} marks={marks} /> : null}
          {list.items.length > 0 && list.items.length < list.total ? (
            <div className="catalog-row">
              <span className="catalog-notice">{t("catalog.preserve.showingLoaded", { loaded: formatCount(list.items.length) })}</span>
              <Button variant="outline" disabled={loading || marks.marking} onClick={() => void rows.load(list.items.length)}>
                {t("catalog.preserve.loadMore")}
              </Button>
            </div>
          ) : null}
        </CardPanel>
      </Card>
    </div>
  );
}

function PreserveTabs({ rows }: { rows: PreserveListModel }) {
  const t = useT();
  return (
    <div className="catalog-tabs" role="tablist" aria-label={t("catalog.preserve.tabs")}>
      {PRESERVE_FILTERS.map((f) => (
        <button key={f} type="button" role="tab" aria-selected={rows.filter === f} className="catalog-tab" onClick={() => rows.setFilter(f)}>
          {t(FILTER_LABELS[f])}
          <span className="catalog-tab__count">{formatCount(rows.countOf(f))}</span>
        </button>
      ))}
    </div>
  );
}

function PreserveToolbar({ rows, marks }: { rows: PreserveListModel; marks: PreserveMarks }) {
  const t = useT();
  const { selected } = rows;
  const { marking, mark } = marks;
  return (
    <CardHeader className="preserve-header">
      <CardTitle>{t("catalog.preserve.queue")}</CardTitle>
      <div className="catalog-row">
        <input
          type="search"
          className="catalog-input"
          aria-label={t("catalog.preserve.search")}
          placeholder={t("catalog.preserve.searchPlaceholder")}
          value={rows.search}
          onChange={(e) => rows.setSearch(e.target.value)}
        />
        <Button disabled={marking || selected.size === 0} onClick={() => void mark([...selected], "preserved")}>
          {t("catalog.preserve.preserveSelected")}
        </Button>
        <Button variant="outline" disabled={marking || selected.size === 0} onClick={() => void mark([...selected], "skipped")}>
          {t("catalog.preserve.skipSelected")}
        </Button>
      </div>
    </CardHeader>
  );
}

function PreserveEmpty({ anyRows, showAll, navigate }: { anyRows: boolean; showAll: () => void; navigate: (path: string) => void }) {
  const t = useT();
  return anyRows ? (
    <div className="catalog-empty">
      <p>{t("catalog.preserve.noMatch")}</p>
      <Button variant="outline" onClick={showAll}>
        {t("catalog.preserve.viewAll")}
      </Button>
    </div>
  ) : (
    <div className="catalog-empty">
      <p>{t("catalog.preserve.empty")}</p>
      <Button variant="outline" onClick={() => navigate("/cleanup/discover")}>
        {t("catalog.preserve.goDiscover")}
      </Button>
    </div>
  );
}

function PreserveTable({ rows, marks }: { rows: PreserveListModel; marks: PreserveMarks }) {
  const t = useT();
  const { marking, mark } = marks;
  return (
    <table className="catalog-simple-table preserve-table">
      <thead>
        <tr>
          <th scope="col">
            <input type="checkbox" aria-label={t("catalog.preserve.selectVisible")} checked={rows.allSelected} onChange={rows.toggleAll} />
          </th>
          <th scope="col">{t("catalog.preserve.file")}</th>
          <th scope="col">{t("catalog.preserve.status")}</th>
          <th scope="col">{t("catalog.preserve.actions")}</th>
        </tr>
      </thead>
      <tbody>
        {rows.list.items.map((item) => (
          <tr key={item.id} className="ph-no-capture" data-preserve-path={item.path}>
            <td>
              <input type="checkbox" aria-label={t("catalog.preserve.selectRow", { name: item.name })} checked={rows.selected.has(item.id)} onChange={(e) => rows.toggle(item.id, e.target.checked)} />
            </td>
            <td>
              <div>{item.name}</div>
              <div className="catalog-path">{item.path}</div>
            </td>
            <td>
              <Badge variant="outline">{t(FILTER_LABELS[item.preserveStatus] ?? FILTER_LABELS.undecided)}</Badge>{" "}
              <span className="catalog-path">{item.online ? t("catalog.online") : t("catalog.offline")}</span>
            </td>
            <td>
              <div className="catalog-row">
                <Button size="sm" variant="outline" disabled={marking} onClick={() => void mark([item.id], "preserved")}>
                  {t("catalog.preserve.keep")}
                </Button>
                <Button size="sm" variant="ghost" disabled={marking} onClick={() => void mark([item.id], "skipped")}>
                  {t("catalog.preserve.skip")}
                </Button>
              </div>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
