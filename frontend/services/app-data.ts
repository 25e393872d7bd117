// The front end's copy of the release-channel record and the folders named after it: the
// application-data folder and each module's log folder, with the actions that open them.
import { mkdir, resolveDirectory } from "../host";
import { detectPlatform, type PlatformKind } from "./errors";
import { FolderNotOpenedError, tryOpenFolder } from "./native";

export interface ReleaseChannelRecord {
  channel: "stable" | "staging" | "dev";
  appDataNamespace: string;
  /** Secure base address of the maker's web service (feedback posts go here). */
  apiBaseUrl: string;
}

export const DEFAULT_RELEASE_CHANNEL: Readonly<ReleaseChannelRecord> = Object.freeze({
  channel: "stable",
  appDataNamespace: "Vorn-Suite",
  apiBaseUrl: "https://api.vornsuite.app",
});

/** The compiled-in record stands only when all three values are well formed; else the defaults. */
export function checkReleaseChannel(candidate: unknown): ReleaseChannelRecord {
  const fallback = { ...DEFAULT_RELEASE_CHANNEL };
  if (typeof candidate !== "object" || candidate === null) return fallback;
  const { channel, appDataNamespace, apiBaseUrl } = candidate as Record<string, unknown>;
  if (channel !== "stable" && channel !== "staging" && channel !== "dev") return fallback;
  if (typeof appDataNamespace !== "string" || !/^Vorn-Suite(-[A-Za-z]+)?$/.test(appDataNamespace)) return fallback;
  if (typeof apiBaseUrl !== "string") return fallback;
  try {
    if (new URL(apiBaseUrl).protocol !== "https:") return fallback;
  } catch {
    return fallback;
  }
  return { channel, appDataNamespace, apiBaseUrl };
}

export const releaseChannel: Readonly<ReleaseChannelRecord> = Object.freeze(
  checkReleaseChannel({ channel: "stable", appDataNamespace: "Vorn-Suite", apiBaseUrl: "https://api.vornsuite.app" }),
);

/** A module id as a log folder name: lower-case letters and digits, inner hyphens. */
export type ModuleLogId = string & { readonly moduleLogId: true };

export function asModuleId(value: unknown): ModuleLogId | undefined {
  return typeof value === "string" && /^[a-z][a-z0-9]*(-[a-z0-9]+)*$/.test(value) ? (value as ModuleLogId) : undefined;
}

/** The application-data folder's name: the namespace, lower-cased on Linux. */
export function appDataFolderName(kind: PlatformKind = detectPlatform().kind): string {
  return kind === "linux" ? releaseChannel.appDataNamespace.toLowerCase() : releaseChannel.appDataNamespace;
}

function trimTrailingSeparators(dir: string): string {
  return dir.replace(/[\\/]+$/, "");
}

export function appDataDir(dataDir: string, kind: PlatformKind = detectPlatform().kind): string {
  const base = trimTrailingSeparators(dataDir);
  const sep = dataDir.includes("\\") ? "\\" : "/";
  return `${base}${sep}${appDataFolderName(kind)}`;
}

export function moduleLogsDir(dataDir: string, moduleId: string, kind: PlatformKind = detectPlatform().kind): string {
  const sep = dataDir.includes("\\") ? "\\" : "/";
  return [trimTrailingSeparators(dataDir), appDataFolderName(kind), moduleId, "logs"].join(sep);
}

async function createQuietly(path: string): Promise<void> {
  try {
    await mkdir(path, { recursive: true });
  } catch {
    // The folder is opened anyway; the file manager shows what exists.
  }
}

/** Opens a folder, or fails with the sentence that names it. */
async function openOrSay(dir: string): Promise<void> {
  const failure = await tryOpenFolder(dir);
  if (failure) throw new FolderNotOpenedError(failure);
}

/** Creates a module's log folder when missing, opens it in the file manager and answers its path. */
export async function openModuleLogsFolder(moduleId: string): Promise<string> {
  const dataDir = await resolveDirectory("data");
  const dir = moduleLogsDir(dataDir, moduleId);
  await createQuietly(dir);
  await openOrSay(dir);
  return dir;
}

/** Opens the application-data folder (creating the audio module's log folder first) and answers it. */
export async function openAppDataFolder(): Promise<string> {
  const dataDir = await resolveDirectory("data");
  await createQuietly(moduleLogsDir(dataDir, "audio"));
  const dir = appDataDir(dataDir);
  await openOrSay(dir);
  return dir;
}
