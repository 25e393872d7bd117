// The organiser's gallery stage: search, the collection buttons, the label and plan buttons, the picture
// grid with paging, and the preview of the picture last clicked.
import { Button } from "../../../kit/button";
import { Card, CardHeader, CardPanel, CardTitle } from "../../../kit/card";
import { formatCount } from "../../../services/format";
import { useT } from "../../../services/i18n-provider";
import type { PictureCollection } from "./organizer-records";
import { ALL } from "./organizer-state";
import { PictureFacts } from "./picture-facts";
import { PictureThumb } from "./picture-thumb";
import type { PictureGallery } from "./use-picture-gallery";

interface GalleryProps {
  gallery: PictureGallery;
  collections: PictureCollection[];
  busy: boolean;
  onPlan: () => void;
}

export function GalleryStage(props: GalleryProps) {
  const t = useT();
  const { previewed } = props.gallery;
  return (
    <div className="catalog-pictures-gallery">
      <CollectionsCard {...props} />
      <Card>
        <CardHeader>
          <CardTitle role="heading" aria-level={2}>
            {t("catalog.pictures.preview")}
          </CardTitle>
        </CardHeader>
        <CardPanel className="flex flex-col gap-3">
          {previewed ? <PictureFacts item={previewed} /> : <p className="text-sm text-muted-foreground">{t("catalog.pictures.selectToPreview")}</p>}
        </CardPanel>
      </Card>
    </div>
  );
}

function CollectionsCard({ gallery, collections, busy, onPlan }: GalleryProps) {
  const t = useT();
  const { collectionId, setCollectionId, search, setSearch, items, total, searchMode, selected, loadPage, toggle, label, labelsAllowed } = gallery;
  return (
    <Card>
      <CardHeader>
        <CardTitle role="heading" aria-level={2}>
          {t("catalog.pictures.collections")}
        </CardTitle>
      </CardHeader>
      <CardPanel className="flex flex-col gap-3">
        <form
          className="catalog-row"
          onSubmit={(e) => {
            e.preventDefault();
            void loadPage(0);
          }}
        >
          <input className="catalog-input" type="search" aria-label={t("catalog.pictures.searchHint")} placeholder={t("catalog.pictures.searchHint")} value={search} onChange={(e) => setSearch(e.target.value)} />
          <Button type="submit" variant="outline" size="sm">
            {t("catalog.pictures.search")}
          </Button>
          {searchMode ? <span className="text-sm text-muted-foreground">{searchMode === "semantic" ? t("catalog.pictures.searchBySense") : searchMode === "filename" ? t("catalog.pictures.searchByName") : t("catalog.pictures.searchMode", { mode: searchMode })}</span> : null}
        </form>
        <div className="catalog-row" role="group" aria-label={t("catalog.pictures.collections")}>
          {[{ id: ALL, name: t("catalog.pictures.allPictures") }, ...collections.filter((c) => c.id !== ALL)].map((c) => (
            <Button key={c.id} size="sm" variant={c.id === collectionId ? "default" : "outline"} aria-pressed={c.id === collectionId} onClick={() => setCollectionId(c.id)}>
              {c.name}
            </Button>
          ))}
        </div>
        <div className="catalog-row">
          <Button size="sm" variant="outline" disabled={!labelsAllowed || busy} onClick={() => void label("positive")}>
            {t("catalog.pictures.inCollection")}
          </Button>
          <Button size="sm" variant="outline" disabled={!labelsAllowed || busy} onClick={() => void label("negative")}>
            {t("catalog.pictures.notThis")}
          </Button>
          <Button size="sm" disabled={selected.size === 0} onClick={onPlan}>
            {selected.size > 0 ? t("catalog.pictures.planCopy", { n: formatCount(selected.size) }) : t("catalog.pictures.planCopyAll")}
          </Button>
        </div>
        <p className="text-sm text-muted-foreground" aria-live="polite">
          {t("catalog.pictures.total", { count: total, n: formatCount(total) })}
          {busy ? t("catalog.pictures.loading") : ""}
        </p>
        <ul className="catalog-picture-grid ph-no-capture">
          {items.map((item) => (
            <li key={item.fileId}>
              <button type="button" className="catalog-picture" aria-pressed={selected.has(item.fileId)} onClick={() => toggle(item)}>
                <PictureThumb item={item} />
                <span className="catalog-picture__name">{item.name}</span>
                <span className="catalog-picture__meta">
                  {item.primaryCategory || "-"} · {item.effectiveDate?.yearMonth || t("catalog.pictures.unknownDate")}
                </span>
              </button>
            </li>
          ))}
        </ul>
        {items.length < total ? (
          <Button variant="outline" size="sm" disabled={busy} onClick={() => void loadPage(items.length)}>
            {t("catalog.loadMore")}
          </Button>
        ) : null}
      </CardPanel>
    </Card>
  );
}
