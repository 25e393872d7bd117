// The list of watches: the unsaved new watch first, then the saved ones, each with its module, its
// triggers and whether it is watching. A click opens the watch in the editor.
import { useT } from "../../services/i18n-provider";
import { mergeClassNames } from "../../kit/utils";
import { moduleLabel, triggerSummary, type WatchListEntry } from "./editor-state";

export function WatchList({ entries, shownId, onOpen }: { entries: readonly WatchListEntry[]; shownId: string | null; onOpen: (id: string) => void }) {
  const t = useT();
  return (
    <aside className="watchdog-list" aria-label={t("watchdog.list.label")}>
      <ul>
        {entries.map(({ watch, unsaved }) => {
          const shown = watch.id === shownId;
          const detail = `${moduleLabel(t, watch.module)} · ${triggerSummary(t, watch)}${unsaved ? ` · ${t("watchdog.list.notSaved")}` : ""}`;
          return (
            <li key={watch.id}>
              <button
                type="button"
                className={mergeClassNames("watchdog-list__item", shown && "watchdog-list__item--shown")}
                aria-current={shown ? "true" : undefined}
                onClick={() => onOpen(watch.id)}
              >
                <span className="watchdog-list__name">{watch.name.trim() || t("watchdog.list.unnamed")}</span>
                <span className="watchdog-list__detail">{detail}</span>
                <span className={mergeClassNames("watchdog-list__state", watch.enabled && "watchdog-list__state--on")}>
                  {watch.enabled ? t("watchdog.list.watching") : t("watchdog.list.notWatching")}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
    </aside>
  );
}
