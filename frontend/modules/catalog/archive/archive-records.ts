// The records the organize program's cloud-archive commands carry, and the parts of save and preserve
// records the archive screen reads.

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
