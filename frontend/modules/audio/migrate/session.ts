// What a library migration hands to the convert wizard, kept in the page's session storage so that it
// lasts while the user moves between pages but not past a restart: the session (the parsed library, the
// matches and the chosen format, read again for the playlist export after the run) and, beside it, the
// list of matched files, which the convert wizard takes once. The page holds the same two in memory:
// the session of a large library passes what session storage takes (20,000 tracks do), and is then
// kept in memory alone, which lasts as long as the page.
import { sessionStore, takeSessionJson } from "../../../wizard/overrides";

export const MIGRATION_SESSION_KEY = "vorn-library-migration-session";
export const MIGRATION_HANDOFF_KEY = "vorn-library-migration-handoff";

/** A library track as the engine parsed it; the page reads its name and artist and passes the rest back. */
export interface LibraryTrack {
  name?: string;
  artist?: string;
  [key: string]: unknown;
}

export interface LibraryMatch {
  track: LibraryTrack;
  confidence: string;
  inputFile?: string | null;
  unresolvedReason?: string;
  [key: string]: unknown;
}

export interface LibraryModel {
  playlists?: unknown[];
  [key: string]: unknown;
}

export interface LibraryMigrationSession {
  model: LibraryModel;
  matches: LibraryMatch[];
  outputFormat: string;
}

let held: { session: LibraryMigrationSession | null; handoff: string[] | null } = { session: null, handoff: null };

/** The matched files of a match list, in match order. */
export function matchedFiles(matches: readonly LibraryMatch[]): string[] {
  return matches.flatMap((m) => (typeof m.inputFile === "string" && m.inputFile.length > 0 ? [m.inputFile] : []));
}

/** The stored session, or null when there is none or it is not one. */
export function loadMigrationSession(): LibraryMigrationSession | null {
  if (held.session) return held.session;
  const raw = sessionStore()?.getItem(MIGRATION_SESSION_KEY);
  if (!raw) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const record = parsed as Record<string, unknown>;
  if (!("model" in record) || !("matches" in record) || !("outputFormat" in record)) return null;
  return record as unknown as LibraryMigrationSession;
}

/**
 * Writes the session and its hand-off list. What session storage cannot hold (a very large library) is
 * left out of it whole, so that an older session there never stands in for this one.
 */
export function saveMigrationSession(session: LibraryMigrationSession): void {
  const handoff = matchedFiles(session.matches);
  held = { session, handoff };
  const storage = sessionStore();
  if (!storage) return;
  try {
    storage.setItem(MIGRATION_SESSION_KEY, JSON.stringify(session));
    storage.setItem(MIGRATION_HANDOFF_KEY, JSON.stringify(handoff));
  } catch {
    storage.removeItem(MIGRATION_SESSION_KEY);
    storage.removeItem(MIGRATION_HANDOFF_KEY);
  }
}

/** The hand-off list, removed as it is read; empty when absent or unreadable. */
export function takeMigrationHandoff(): string[] {
  const kept = held.handoff;
  held = { ...held, handoff: null };
  const parsed = takeSessionJson(MIGRATION_HANDOFF_KEY);
  if (kept) return kept;
  return Array.isArray(parsed) ? parsed.filter((p): p is string => typeof p === "string" && p.length > 0) : [];
}

export function clearMigrationSession(): void {
  held = { session: null, handoff: null };
  const storage = sessionStore();
  if (!storage) return;
  storage.removeItem(MIGRATION_SESSION_KEY);
  storage.removeItem(MIGRATION_HANDOFF_KEY);
}
