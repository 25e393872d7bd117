// The Archive screen: the cloud-archive card above the list of the user's preserved files, which can be
// narrowed by kind and searched, and whose selected rows the card reviews for an upload.
import { useCallback, useEffect, useRef, useState } from "react";
import { categoryExtensions } from "../scan";
import { Button } from "../../../kit/button";
import { Card, CardHeader, CardPanel, CardTitle } from "../../../kit/card";
import { PageHeader } from "../../../kit/page-components";
import { formatCount } from "../../../services/format";
import { useT } from "../../../services/i18n-provider";
import { useFlowStore } from "../../../flows/flow-store";
import { catalogEngineApi } from "../catalog-engine";
import { catalogErrorText, type CatalogTextKey } from "../catalog-messages";
import { QuillanArchiveCard, formatArchiveBytes } from "./archive-card";
import { useQuillanArchive } from "./archive-state";
import type { PreservedFile } from "./archive-records";
import { useQuillanConnection } from "./connection";
import "./archive.css";

export type ArchiveFacet = "all" | "photos" | "video" | "audio" | "documents";

export const ARCHIVE_KIND_EXTENSIONS: Record<Exclude<ArchiveFacet, "all">, string[]> = {
  photos: categoryExtensions("image"),
  video: categoryExtensions("video"),
  audio: categoryExtensions("audio"),
  documents: ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "md"],
};
const FACETS: [ArchiveFacet, CatalogTextKey][] = [
  ["all", "catalog.archive.facet.all"],
  ["photos", "catalog.archive.facet.photos"],
  ["video", "catalog.archive.facet.video"],
  ["audio", "catalog.archive.facet.audio"],
  ["documents", "catalog.archive.facet.documents"],
];
export const PAGE = 200;
export const SEARCH_DELAY_MS = 250;

/** The request for one page of preserved files. */
export function preservedPageRequest(facet: ArchiveFacet, search: string, offset: number) {
  const text = search.trim();
  return {
    status: "preserved" as const,
    ...(text ? { search: text } : {}),
    ...(facet !== "all" ? { extensions: ARCHIVE_KIND_EXTENSIONS[facet] } : {}),
    limit: PAGE as 200,
    offset,
  };
}

export function ArchiveScreen({ navigate }: { navigate: (path: string) => void }) {
  const t = useT();
  const store = useFlowStore("cleanup");
  const connection = useQuillanConnection();
  const { state, actions } = useQuillanArchive(connection, store, t);
  const [facet, setFacet] = useState<ArchiveFacet>("all");
  const [search, setSearch] = useState("");
  const [rows, setRows] = useState<PreservedFile[]>([]);
  const [total, setTotal] = useState(0);
  const [preservedAtAll, setPreservedAtAll] = useState<number | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const request = useRef(0);

  const load = useCallback(
    async (offset: number) => {
      const mine = ++request.current;
      setLoading(true);
      setError(null);
      try {
        const answer = await catalogEngineApi.catalogListPreserveItems(preservedPageRequest(facet, search, offset));
        if (mine !== request.current) return;
        const page: PreservedFile[] = answer.items.map((item) => ({ ...item, id: String(item.id) }));
        setRows((prev) => (offset === 0 ? page : [...prev, ...page]));
        setTotal(answer.total);
        if (answer.counts) setPreservedAtAll(answer.counts.preserved);
        if (offset === 0) setSelected(new Set());
      } catch (e) {
        if (mine === request.current) setError(catalogErrorText(e, "catalog-archive", t));
      } finally {
        if (mine === request.current) setLoading(false);
      }
    },
    [facet, search, t],
  );

  useEffect(() => {
    setRows([]);
    const timer = setTimeout(() => void load(0), search.trim() ? SEARCH_DELAY_MS : 0);
    return () => clearTimeout(timer);
  }, [load, search]);

  const chosen = rows.filter((row) => selected.has(row.id));
  const allChosen = rows.length > 0 && rows.every((row) => selected.has(row.id));
  const toggle = (id: string) =>
    setSelected((prev) => {
      const next = new Set(prev);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const facetLabel = t(FACETS.find(([f]) => f === facet)![1]).toLocaleLowerCase();
  const noneAtAll = preservedAtAll === 0 || (preservedAtAll === null && total === 0 && facet === "all" && !search.trim());

  return (
    <div className="catalog-screen catalog-archive">
      <PageHeader
        title={t("catalog.archive.title")}
        subtitle={t("catalog.archive.subtitle")}
        actions={
          <Button variant="outline" disabled={loading} onClick={() => void load(0)}>
            {t("catalog.archive.refresh")}
          </Button>
        }
      />
      <QuillanArchiveCard state={state} actions={actions} localSelection={{ count: chosen.length, bytes: chosen.reduce((sum, row) => sum + (row.sizeBytes ?? 0), 0) }} />
      <Card>
        <CardHeader>
          <CardTitle role="heading" aria-level={2}>
            {t("catalog.archive.listTitle", { loaded: formatCount(rows.length), total: formatCount(total), facet: facetLabel })}
          </CardTitle>
        </CardHeader>
        <CardPanel className="flex flex-col gap-3">
          <div className="catalog-row">
            <label className="catalog-field catalog-field--inline">
              {t("catalog.archive.fileType")}
              <select className="catalog-select" value={facet} onChange={(e) => setFacet(e.target.value as ArchiveFacet)}>
                {FACETS.map(([value, label]) => (
                  <option key={value} value={value}>
                    {t(label)}
                  </option>
                ))}
              </select>
            </label>
            <span className="text-sm text-muted-foreground">{t("catalog.archive.selected", { n: formatCount(chosen.length) })}</span>
            <input className="catalog-input" type="search" aria-label={t("catalog.archive.search")} placeholder={t("catalog.archive.searchHint")} value={search} onChange={(e) => setSearch(e.target.value)} />
          </div>
          {error ? (
            <p role="alert" className="text-sm text-destructive-foreground">
              {error}
            </p>
          ) : loading && rows.length === 0 ? (
            <p className="catalog-empty-line" role="status">
              {t("catalog.archive.loading")}
            </p>
          ) : rows.length === 0 && noneAtAll ? (
            <div className="catalog-empty">
              <p>{t("catalog.archive.noneMarked")}</p>
              <Button variant="outline" onClick={() => navigate("/cleanup/preserve")}>
                {t("catalog.archive.chooseFiles")}
              </Button>
            </div>
          ) : rows.length === 0 ? (
            <p className="catalog-empty-line">{t("catalog.archive.noMatch")}</p>
          ) : (
            <>
              <table className="catalog-simple-table">
                <thead>
                  <tr>
                    <th>
                      <input type="checkbox" aria-label={t("catalog.archive.selectAll")} checked={allChosen} onChange={() => setSelected(allChosen ? new Set() : new Set(rows.map((row) => row.id)))} />
                    </th>
                    <th>{t("catalog.quillan.col.name")}</th>
                    <th>{t("catalog.quillan.col.path")}</th>
                    <th>{t("catalog.archive.modified")}</th>
                    <th>{t("catalog.quillan.col.size")}</th>
                  </tr>
                </thead>
                <tbody className="ph-no-capture">
                  {rows.map((row) => (
                    <tr key={row.id}>
                      <td>
                        <input type="checkbox" aria-label={t("catalog.archive.selectRow", { name: row.name })} checked={selected.has(row.id)} onChange={() => toggle(row.id)} />
                      </td>
                      <td>{row.name}</td>
                      <td>{row.path}</td>
                      <td>{typeof row.modifiedAt === "number" ? new Date(row.modifiedAt).toLocaleDateString() : t("catalog.quillan.na")}</td>
                      <td>{formatArchiveBytes(row.sizeBytes ?? 0)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {rows.length < total ? (
                <div className="catalog-row">
                  <span className="text-sm text-muted-foreground">{t("catalog.archive.showing", { loaded: formatCount(rows.length), total: formatCount(total) })}</span>
                  <Button variant="outline" size="sm" disabled={loading} onClick={() => void load(rows.length)}>
                    {t("catalog.loadMore")}
                  </Button>
                </div>
              ) : null}
            </>
          )}
        </CardPanel>
      </Card>
    </div>
  );
}
