// What a library migration hands to the convert wizard, kept in the page's session storage so that it
// lasts while the user moves between pages but not past a restart: the session (the parsed library, the
// matches and the chosen format, read again for the playlist export after the run) and, beside it, the
// list of matched files, which the convert wizard takes once.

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

function sessionStore(): Storage | null {
  try {
    return typeof window !== "undefined" && window.sessionStorage ? window.sessionStorage : null;
  } catch {
    return null;
  }
}

/** The matched files of a match list, in match order. */
export function matchedFiles(matches: readonly LibraryMatch[]): string[] {
  return matches.flatMap((m) => (typeof m.inputFile === "string" && m.inputFile.length > 0 ? [m.inputFile] : []));
}

/** The stored session, or null when there is none or it is not one. */
export function loadMigrationSession(): LibraryMigrationSession | null {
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
 * Writes the session and its hand-off list. A session the page's storage cannot hold (a very large
 * library) leaves neither behind and throws, so that the caller can say so.
 */
export function saveMigrationSession(session: LibraryMigrationSession): void {
  const storage = sessionStore();
  if (!storage) return;
  try {
    storage.setItem(MIGRATION_SESSION_KEY, JSON.stringify(session));
    storage.setItem(MIGRATION_HANDOFF_KEY, JSON.stringify(matchedFiles(session.matches)));
  } catch (error) {
    clearMigrationSession();
    throw error;
  }
}

/** The hand-off list, removed as it is read; empty when absent or unreadable. */
export function takeMigrationHandoff(): string[] {
  const storage = sessionStore();
  if (!storage) return [];
  const raw = storage.getItem(MIGRATION_HANDOFF_KEY);
  if (raw === null) return [];
  storage.removeItem(MIGRATION_HANDOFF_KEY);
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  return Array.isArray(parsed) ? parsed.filter((p): p is string => typeof p === "string" && p.length > 0) : [];
}

export function clearMigrationSession(): void {
  const storage = sessionStore();
  if (!storage) return;
  storage.removeItem(MIGRATION_SESSION_KEY);
  storage.removeItem(MIGRATION_HANDOFF_KEY);
}
