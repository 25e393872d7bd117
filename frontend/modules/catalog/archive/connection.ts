// The pairing of this computer with the cloud archive. The engine talks to the service; the page only
// moves the paired-device credential between the engine and the desktop's credential store, checks the
// saved connection once per run, and follows a pairing until it is approved, expires or is cancelled.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, isDesktopRuntime } from "../../../host/core";
import { openExternalUrl } from "../../../services/native";
import { PageStorage } from "../../../services/settings-store";
import { catalogEngineApi } from "../catalog-engine";
import type { CatalogTextKey } from "../catalog-messages";
import type { QuillanAlbum, QuillanCredential, QuillanPairing } from "./archive-records";

/** A sentence for the user, translated where it is shown. */
export interface ConnectionMessage {
  key: CatalogTextKey;
  params?: Record<string, string>;
}

export type QuillanConnectionState =
  | { status: "checking"; message?: ConnectionMessage }
  | { status: "disconnected"; message?: ConnectionMessage }
  | { status: "pairing"; userCode: string; verifyUrl: string; retrying: boolean; message?: ConnectionMessage }
  | { status: "connected"; serverUrl: string; email: string | null; message?: ConnectionMessage };

export const SERVER_URL_KEY = "vorn.quillan.serverUrl";
export const ALBUM_ID_KEY = "vorn.quillan.albumId";
export const PAIRING_POLL_MS = 3000;

/** Local storage that never throws: a failing read is empty, a failing write is dropped. */
export function readStored(key: string): string {
  try {
    return PageStorage.get(key) ?? "";
  } catch {
    return "";
  }
}
export function writeStored(key: string, value: string): void {
  try {
    PageStorage.set(key, value);
  } catch {
    // not kept: read as empty next time
  }
}

/** The credential in the desktop's credential store; outside the desktop app there is none. */
export const quillanCredentialStore = {
  async get(): Promise<QuillanCredential | null> {
    if (!isDesktopRuntime()) return null;
    const value = await invoke<unknown>("quillan_credential_get");
    return isCredential(value) ? value : null;
  },
  async set(credential: QuillanCredential): Promise<void> {
    if (isDesktopRuntime()) await invoke("quillan_credential_set", { credential });
  },
  async delete(): Promise<void> {
    if (isDesktopRuntime()) await invoke("quillan_credential_delete");
  },
};

function isCredential(value: unknown): value is QuillanCredential {
  const v = value as Partial<QuillanCredential> | null;
  return typeof v === "object" && v !== null && typeof v.serverUrl === "string" && typeof v.token === "string";
}

/**
 * Whether the page the service names for entering the code may be opened: only a secure page on the
 * service's own host. Any other address (plain http, another host, a file or a program) is refused, so
 * a service, or anything that speaks for it, cannot send the user's browser elsewhere.
 */
export function isSafeVerifyUrl(verifyUrl: string, serverUrl: string): boolean {
  try {
    const page = new URL(verifyUrl);
    const service = new URL(serverUrl.trim());
    return page.protocol === "https:" && page.username === "" && page.password === "" && page.hostname !== "" && page.hostname === service.hostname;
  } catch {
    return false;
  }
}

const m = (key: CatalogTextKey, params?: Record<string, string>): ConnectionMessage => (params ? { key, params } : { key });
export const MESSAGES = {
  revoked: m("catalog.quillan.revoked"),
  checkFailed: m("catalog.quillan.checkFailed"),
  expired: m("catalog.quillan.expired"),
  keyring: m("catalog.quillan.keyring"),
  notTold: m("catalog.quillan.notTold"),
  unsafeVerifyUrl: m("catalog.quillan.unsafeVerifyUrl"),
  pairingStopped: (error: string) => m("catalog.quillan.pairingStopped", { error }),
};

let sharedCheck: Promise<QuillanConnectionState> | null = null;

async function runCheck(): Promise<QuillanConnectionState> {
  try {
    const credential = await quillanCredentialStore.get();
    if (!credential) return { status: "disconnected" };
    await catalogEngineApi.setQuillanSession({ credential });
    const account = await catalogEngineApi.getQuillanAccount({});
    if (account.connected) return { status: "connected", serverUrl: account.serverUrl || credential.serverUrl, email: account.email || null };
    if (account.revoked) {
      await quillanCredentialStore.delete();
      return { status: "disconnected", message: MESSAGES.revoked };
    }
    return { status: "disconnected" };
  } catch {
    return { status: "disconnected", message: MESSAGES.checkFailed };
  }
}

/** The saved connection, checked once per run; every caller shares the one answer. */
export function checkQuillanConnection(): Promise<QuillanConnectionState> {
  sharedCheck ??= runCheck();
  return sharedCheck;
}

function settleSharedCheck(state: QuillanConnectionState): void {
  sharedCheck = Promise.resolve(state);
}

export function resetQuillanConnectionForTests(): void {
  sharedCheck = null;
}

export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === "string" ? error : "";
}

export interface QuillanConnection {
  state: QuillanConnectionState;
  albums: QuillanAlbum[];
  serverUrl: string;
  startPairing(address: string): Promise<void>;
  cancelPairing(): Promise<void>;
  disconnect(): Promise<void>;
  createAlbum(title: string): Promise<QuillanAlbum>;
  refreshAlbums(): Promise<QuillanAlbum[]>;
  /** Opens the code page again; answers false when the address was not safe to open. */
  openVerifyPage(): Promise<boolean>;
  /** Drops the message shown with the state. */
  clearMessage(): void;
}

/** Opens the service's code page when it is safe to; answers whether it was. */
async function openVerify(verifyUrl: string, serverUrl: string): Promise<boolean> {
  if (!isSafeVerifyUrl(verifyUrl, serverUrl)) return false;
  await openExternalUrl(verifyUrl);
  return true;
}

export function useQuillanConnection(): QuillanConnection {
  const [state, setStateRaw] = useState<QuillanConnectionState>({ status: "checking" });
  const [albums, setAlbums] = useState<QuillanAlbum[]>([]);
  const [serverUrl, setServerUrl] = useState(() => readStored(SERVER_URL_KEY));
  const alive = useRef(true);
  const pairedAt = useRef("");
  const setState = useCallback((next: QuillanConnectionState | ((prev: QuillanConnectionState) => QuillanConnectionState)) => {
    if (alive.current) setStateRaw(next);
  }, []);

  useEffect(() => {
    alive.current = true;
    void checkQuillanConnection().then(setState);
    return () => {
      alive.current = false;
    };
  }, [setState]);

  const refreshAlbums = useCallback(async () => {
    const { albums: listed } = await catalogEngineApi.listQuillanAlbums({});
    if (alive.current) setAlbums(listed);
    return listed;
  }, []);

  const connected = state.status === "connected";
  useEffect(() => {
    if (connected) refreshAlbums().catch(() => {});
  }, [connected, refreshAlbums]);

  const pairing = state.status === "pairing";
  useEffect(() => {
    if (!pairing) return;
    let busy = false;
    let stopped = false;
    const tick = async () => {
      if (busy) return;
      busy = true;
      try {
        const answer = await catalogEngineApi.pollQuillanPairing({});
        if (stopped) return;
        if (answer.status === "pending") {
          // a warning given when the pairing began stays with it
          setState((prev) => ({ ...pairingState(answer), ...(prev.message ? { message: prev.message } : {}) }));
        } else if (answer.status === "expired" || answer.status === "idle") {
          setState({ status: "disconnected", message: MESSAGES.expired });
        } else {
          await approve(answer);
        }
      } catch (error) {
        if (!stopped) setState({ status: "disconnected", message: MESSAGES.pairingStopped(errorMessage(error)) });
      } finally {
        busy = false;
      }
    };
    const approve = async (answer: QuillanPairing) => {
      let message: ConnectionMessage | undefined;
      const credential = answer.credential;
      try {
        if (!credential) throw new Error("no credential");
        await quillanCredentialStore.set(credential);
      } catch {
        message = MESSAGES.keyring;
      }
      let email: string | null = null;
      try {
        email = (await catalogEngineApi.getQuillanAccount({})).email || null;
      } catch {
        // an account without an address
      }
      const next: QuillanConnectionState = { status: "connected", serverUrl: credential?.serverUrl ?? pairedAt.current, email, ...(message ? { message } : {}) };
      settleSharedCheck(next);
      if (!stopped) setState(next);
    };
    const timer = setInterval(() => void tick(), PAIRING_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [pairing, setState]);

  const startPairing = useCallback(
    async (address: string) => {
      const answer = await catalogEngineApi.startQuillanPairing({ serverUrl: address });
      const trimmed = address.trim();
      writeStored(SERVER_URL_KEY, trimmed);
      setServerUrl(trimmed);
      pairedAt.current = trimmed;
      if (answer.status !== "pending") return;
      const opened = await openVerify(answer.verifyUrl ?? "", trimmed);
      setState({ ...pairingState(answer), ...(opened ? {} : { message: MESSAGES.unsafeVerifyUrl }) });
    },
    [setState],
  );

  const cancelPairing = useCallback(async () => {
    await catalogEngineApi.cancelQuillanPairing({});
    setState({ status: "disconnected" });
  }, [setState]);

  const disconnect = useCallback(async () => {
    let revoked = false;
    let failure: unknown = null;
    try {
      revoked = (await catalogEngineApi.disconnectQuillan({})).revoked === true;
    } catch (error) {
      failure = error;
    }
    await quillanCredentialStore.delete().catch(() => {});
    if (alive.current) setAlbums([]);
    const next: QuillanConnectionState = revoked ? { status: "disconnected" } : { status: "disconnected", message: MESSAGES.notTold };
    settleSharedCheck(next);
    setState(next);
    if (failure !== null) throw failure;
  }, [setState]);

  const createAlbum = useCallback(
    async (title: string) => {
      const album = await catalogEngineApi.createQuillanAlbum({ title });
      await refreshAlbums().catch(() => {});
      return album;
    },
    [refreshAlbums],
  );

  const verifyUrl = state.status === "pairing" ? state.verifyUrl : "";
  const openVerifyPage = useCallback(() => openVerify(verifyUrl, pairedAt.current || serverUrl), [verifyUrl, serverUrl]);

  const clearMessage = useCallback(() => setState(({ message: _dropped, ...rest }) => rest as QuillanConnectionState), [setState]);

  return { state, albums, serverUrl, startPairing, cancelPairing, disconnect, createAlbum, refreshAlbums, openVerifyPage, clearMessage };
}

function pairingState(answer: QuillanPairing): QuillanConnectionState {
  return { status: "pairing", userCode: answer.userCode ?? "", verifyUrl: answer.verifyUrl ?? "", retrying: answer.retrying === true };
}
