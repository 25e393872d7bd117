// What the review's tools share: the actions a duplicate or junk decision sends, what an apply takes out
// of the stored scan result, which paths count as done, and the text of an undo's outcome.
import { mediaKindOfExtension } from "../../formats/media-kinds";
import { exists } from "../../host/plugins";
import type { Translator } from "../../services/i18n";
import { catalogEngineApi, type DedupeAction, type JunkAction, type CatalogEngineApi } from "./catalog-engine";
import type { CatalogApplyResult, CatalogScanResult, DuplicateCluster, DuplicateGroup, JournalRevertResult, JunkFinding } from "./types";

export type Disposition = "recycle" | "delete" | "move" | "skip";
export interface ClusterDecision {
  keepPath: string;
  disposition: Disposition;
}

/** Whether a cluster holds byte-identical copies (as opposed to files that only look or sound alike). */
export const isExactCluster = (c: DuplicateCluster) => c.strategy.includes("exact");

/**
 * The starting decision of each cluster: its recommended member kept; byte-identical groups take the
 * default disposition, groups of files that only look or sound alike start on "skip" until the user
 * chooses, so that one click cannot trash files that merely resemble each other.
 */
export function initialDecisions(clusters: readonly DuplicateCluster[], disposition: Disposition): Record<string, ClusterDecision> {
  const out: Record<string, ClusterDecision> = {};
  for (const c of clusters) {
    const keep = c.members[c.recommendedKeepIndex ?? 0] ?? c.members[0];
    if (keep) out[c.id] = { keepPath: keep.path, disposition: isExactCluster(c) ? disposition : "skip" };
  }
  return out;
}

/**
 * The decisions after the cluster list changed (an apply settled some groups): a group still listed
 * keeps what the user chose for it while its kept file is still among its members; new groups start as
 * in `initialDecisions`.
 */
export function carriedDecisions(
  clusters: readonly DuplicateCluster[],
  disposition: Disposition,
  previous: Record<string, ClusterDecision>,
): Record<string, ClusterDecision> {
  const out = initialDecisions(clusters, disposition);
  for (const c of clusters) {
    const before = previous[c.id];
    if (before && c.members.some((m) => m.path === before.keepPath)) out[c.id] = before;
  }
  return out;
}

export function dedupeActions(clusters: readonly DuplicateCluster[], decisions: Record<string, ClusterDecision>, holdingFolder: string): DedupeAction[] {
  return clusters.flatMap((c): DedupeAction[] => {
    const d = decisions[c.id];
    if (!d) return [];
    switch (d.disposition) {
      case "skip":
        return [{ type: "skip", clusterId: c.id }];
      case "delete":
        return [{ type: "delete-others", clusterId: c.id, keepPath: d.keepPath }];
      case "move":
        return [{ type: "move-others", clusterId: c.id, keepPath: d.keepPath, destDir: holdingFolder }];
      default:
        return [{ type: "recycle-others", clusterId: c.id, keepPath: d.keepPath }];
    }
  });
}

/** The files a decision removes from their folders: every member but the kept one, per acted cluster. */
export function dedupeLosers(clusters: readonly DuplicateCluster[], actions: readonly DedupeAction[]): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const a of actions) {
    if (a.type === "skip") continue;
    const c = clusters.find((x) => x.id === a.clusterId);
    if (c) out.set(c.id, c.members.map((m) => m.path).filter((p) => p !== a.keepPath));
  }
  return out;
}

export function junkActions(paths: readonly string[], disposition: Disposition, holdingFolder: string): JunkAction[] {
  return paths.map((path): JunkAction => (disposition === "move" ? { type: "move", path, destDir: holdingFolder } : { type: disposition === "skip" ? "skip" : disposition, path }));
}

/**
 * Of the paths an apply acted on, those no longer in place: those the engine names as removed; from an
 * engine that names none, all of them when it reports no failure and no skip, otherwise each as looked
 * up, so a file that failed stays in the review.
 */
export async function pathsGone(paths: readonly string[], result: Pick<CatalogApplyResult, "failed" | "skipped" | "removedPaths">, present: (path: string) => Promise<boolean> = exists): Promise<Set<string>> {
  // A name that is not UTF-8 reaches the page as the engine's token, which only the engine can look up.
  if (Array.isArray(result.removedPaths)) {
    const removed = new Set(result.removedPaths);
    return new Set(paths.filter((p) => removed.has(p)));
  }
  if ((result.failed ?? 0) === 0 && (result.skipped ?? 0) === 0) return new Set(paths);
  const checks = await Promise.all(paths.map(async (p) => [p, await present(p).catch(() => true)] as const));
  return new Set(checks.filter(([, there]) => !there).map(([p]) => p));
}

/** The clusters done with: every file the decision removes is gone. */
export function clustersDone(losers: Map<string, string[]>, gone: Set<string>): Set<string> {
  return new Set([...losers].filter(([, paths]) => paths.length > 0 && paths.every((p) => gone.has(p))).map(([id]) => id));
}

export function withoutClusters(result: CatalogScanResult | null, ids: Set<string>): CatalogScanResult | null {
  if (!result || ids.size === 0) return result;
  return { ...result, clusters: result.clusters.filter((c) => !ids.has(c.id)) };
}

/** The result with groups an undo brought back (those it still lists are kept once). */
export function withClusters(result: CatalogScanResult | null, back: readonly DuplicateCluster[]): CatalogScanResult | null {
  if (!result || back.length === 0) return result;
  const listed = new Set(result.clusters.map((c) => c.id));
  return { ...result, clusters: [...result.clusters, ...back.filter((c) => !listed.has(c.id))] };
}

/** The result with junk findings an undo brought back. */
export function withJunk(result: CatalogScanResult | null, back: readonly JunkFinding[]): CatalogScanResult | null {
  if (!result || back.length === 0) return result;
  const listed = new Set(result.junk.map((j) => j.path));
  return { ...result, junk: [...result.junk, ...back.filter((j) => !listed.has(j.path))] };
}

export function withoutJunk(result: CatalogScanResult | null, paths: Set<string>): CatalogScanResult | null {
  if (!result || paths.size === 0) return result;
  return { ...result, junk: result.junk.filter((j) => !paths.has(j.path)) };
}

/** Tells the catalog which items or paths are done; nothing is sent for two empty lists. */
export async function markCatalogApplied(
  { itemIds = [], appliedPaths = [] }: { itemIds?: string[]; appliedPaths?: string[] },
  organize: Pick<CatalogEngineApi, "catalogMarkApplied"> = catalogEngineApi,
): Promise<void> {
  if (itemIds.length === 0 && appliedPaths.length === 0) return;
  await organize.catalogMarkApplied({ ...(itemIds.length ? { itemIds } : {}), ...(appliedPaths.length ? { appliedPaths } : {}) });
}

/** "Undid 3 change(s) · 1 could not be restored · 2 remaining". */
export function undoOutcomeText(r: JournalRevertResult, t: Translator): string {
  const parts = [t("catalog.undo.undid", { count: r.reverted })];
  if (r.failed > 0) parts.push(t("catalog.undo.notRestored", { count: r.failed }));
  if (r.skipped > 0) parts.push(t("catalog.undo.skipped", { count: r.skipped }));
  if (typeof r.remaining === "number" && r.remaining > 0) parts.push(t("catalog.undo.remaining", { count: r.remaining }));
  return parts.join(" · ");
}

/** "audio", "image" or "video" as the formats vocabulary tells it by the extension, else "file". */
export const kindOfPath = (path: string): string => mediaKindOfExtension(path.split(".").pop()?.toLowerCase() ?? "") ?? "file";

/**
 * The catalog's byte-identical groups as duplicate clusters (keyed by their content hash), for the
 * duplicates tool when neither the catalog review nor a scan result has clusters.
 */
export function clustersFromGroups(groups: readonly DuplicateGroup[]): DuplicateCluster[] {
  return groups.map((g) => {
    const keep = Math.max(0, g.paths.indexOf(g.recommendedKeepPath));
    return {
      id: g.fullHash,
      kind: kindOfPath(g.paths[keep] ?? ""),
      strategy: "exact",
      members: g.paths.map((path) => ({ path, sizeBytes: g.sizeBytes, score: path === g.recommendedKeepPath ? 1 : 0 })),
      recommendedKeepIndex: keep,
      recommendedKeepReason: g.recommendedKeepReason,
      ...(g.backupCopies?.length ? { backupCopies: g.backupCopies.map((path) => ({ path, sizeBytes: g.sizeBytes })) } : {}),
      ...(g.links?.length ? { links: g.links } : {}),
    };
  });
}
