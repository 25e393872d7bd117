// The organize program's cloud-archive commands, with the records they carry, and the few save and
// preserve commands the archive screen reads.
import { command } from "../../../sidecar/commands";

/** The paired-device credential: handed between the engine and the desktop's credential store only. */
export interface QuillanCredential {
  serverUrl: string;
  token: string;
  deviceId?: string | null;
}

export interface QuillanPairing {
  /** "pending", "expired", "idle", or any other word once approved. */
  status: string;
  userCode?: string;
  verifyUrl?: string;
  retrying?: boolean;
  credential?: QuillanCredential;
}

export interface QuillanAccount {
  connected: boolean;
  revoked?: boolean;
  serverUrl?: string;
  email?: string | null;
}

export interface QuillanAlbum {
  id: string;
  title: string;
}

export interface QuillanOriginal {
  id: string;
  name: string;
  folderPath?: string;
  sizeBytes?: number;
  /** "ready" once the service verified it; anything else means it is still on its way. */
  status: string;
}

export interface QuillanPull {
  id: string;
  /** "running", "waiting", "paused", "attention", "completed"; any other value is a failure. */
  status: string;
  verified: number;
  total: number;
  waiting?: number;
  failed?: number;
  destinationRoot: string;
  error?: string | null;
}

/** The parts of a save transfer the archive screen reads. */
export interface ArchiveSaveTransfer {
  id: string;
  status: string;
  error?: string | null;
  verifiedFiles?: number;
  plan?: { sourceRoot?: string; selectedCount?: number; destinations?: { kind?: string }[] } | null;
}

export interface PreservedFile {
  id: string;
  name: string;
  path: string;
  sizeBytes?: number;
  modifiedAt?: number | null;
}

export const QUILLAN_COMMANDS = {
  setQuillanSession: command<{ credential: QuillanCredential }>("quillan_set_session"),
  getQuillanAccount: command<Record<string, never>, QuillanAccount>("quillan_get_account"),
  startQuillanPairing: command<{ serverUrl: string }, QuillanPairing>("quillan_start_pairing"),
  pollQuillanPairing: command<Record<string, never>, QuillanPairing>("quillan_poll_pairing"),
  cancelQuillanPairing: command<Record<string, never>>("quillan_cancel_pairing"),
  disconnectQuillan: command<Record<string, never>, { revoked?: boolean }>("quillan_disconnect"),
  listQuillanAlbums: command<Record<string, never>, { albums: QuillanAlbum[] }>("quillan_list_albums"),
  createQuillanAlbum: command<{ title: string }, QuillanAlbum>("quillan_create_album"),
  listQuillanOriginals: command<{ collectionId: string }, { originals: QuillanOriginal[] }>("quillan_list_originals"),
  startQuillanPull: command<{ collectionId: string; originalIds: string[]; destinationPath: string; directoryIdentity: string }, QuillanPull>("quillan_start_pull"),
  getQuillanPull: command<{ id: string }, QuillanPull>("quillan_get_pull"),
  pauseQuillanPull: command<{ id: string }>("quillan_pause_pull"),
  resumeQuillanPull: command<{ id: string }, QuillanPull>("quillan_resume_pull"),
};
