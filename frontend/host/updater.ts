// Page side of the host's updater plugin: the check and the download-and-install of a release.
import { invoke } from "./core";

/** What the host's check answers for a newer release; the host keeps the release under `rid`. */
export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

/** An offered release. `downloadAndInstall` downloads it, verifies its signature and installs it. */
export interface HostUpdate extends UpdateMetadata {
  downloadAndInstall(): Promise<void>;
}

/**
 * Asks the host for a newer signed release. Resolves with null when there is none; rejects with the
 * host's failure text (network, HTTP status, malformed manifest) or NO_HOST_ERROR in a plain browser.
 */
export async function checkUpdate(): Promise<HostUpdate | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", {});
  if (!meta || typeof meta !== "object") return null;
  return {
    ...meta,
    downloadAndInstall: () => invoke<void>("plugin:updater|download_and_install", { rid: meta.rid }),
  };
}
