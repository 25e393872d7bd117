// What the cloud-archive card shows and does, over one connection: the chosen album and its stored
// originals, the status of saves that upload to the service, and the restore ("pull") of originals into
// a local folder. The pull lives in the catalog flow, so the Jobs page shows it and it is followed while
// the page is open, also after the archive screen is left.
import { useCallback, useEffect, useMemo, useState } from "react";
import type { FlowStore } from "../../../flows/flow-store";
import { useFlowKey } from "../../../flows/flow-store";
import { formatCount } from "../../../services/format";
import type { Translator } from "../../../services/i18n";
import { openPathDialog } from "../../../services/native";
import { catalogEngineApi, type CatalogEngineApi } from "../catalog-engine";
import { catalogState } from "../flow-state";
import type { ArchiveSaveTransfer, QuillanAlbum, QuillanOriginal, QuillanPull } from "./archive-records";
import { ALBUM_ID_KEY, errorMessage, readStored, writeStored, type ConnectionMessage, type QuillanConnection } from "./connection";
import { pullCanResume, pullIsFollowed } from "./pull-status";

export const PULL_KEY = "quillanPull" as const;
export const PULL_POLL_MS = 2000;
export const UPLOAD_POLL_RUNNING_MS = 2000;
export const UPLOAD_POLL_IDLE_MS = 10000;

/** A failure whose text is a sentence of ours, translated where it is shown. */
export class ArchiveActionError extends Error {
  constructor(readonly key: "catalog.quillan.chooseAlbum" | "catalog.quillan.folderUnavailable") {
    super(key);
  }
}

export { pullCanResume, pullIsFollowed };

/** The pull's status line. */
export function quillanPullLabel(pull: QuillanPull, t: Translator): string {
  const progress = t("catalog.quillan.pull.progress", { verified: formatCount(pull.verified ?? 0), total: formatCount(pull.total ?? 0), folder: pull.destinationRoot ?? "" });
  const error = pull.error ?? "";
  switch (pull.status) {
    case "running":
      return t("catalog.quillan.pull.running", { progress });
    case "waiting":
      return t("catalog.quillan.pull.waiting", { waiting: formatCount(pull.waiting ?? 0), progress });
    case "paused":
      return t("catalog.quillan.pull.paused", { error, progress }).replace(/ {2,}/g, " ");
    case "completed":
      return t("catalog.quillan.pull.completed", { progress });
    default:
      return t("catalog.quillan.pull.failed", { failed: formatCount(pull.failed ?? 0), error, progress }).replace(/ {2,}/g, " ");
  }
}

/** The upload line of the saves that go to the service: one running, else one paused with a reason. */
export function uploadLine(transfers: readonly ArchiveSaveTransfer[], t: Translator): string | null {
  const toService = transfers.filter((job) => (job.plan?.destinations ?? []).some((d) => d?.kind === "quillan"));
  const running = toService.find((job) => job.status === "running");
  if (running) {
    return t("catalog.quillan.uploading", {
      verified: formatCount(running.verifiedFiles ?? 0),
      total: formatCount(running.plan?.selectedCount ?? 0),
      source: running.plan?.sourceRoot ?? "",
    });
  }
  const paused = toService.find((job) => job.status === "paused" && job.error);
  return paused ? t("catalog.quillan.uploadPaused", { error: paused.error ?? "" }) : null;
}

const following = new WeakSet<FlowStore>();
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Asks for the flow's pull every two seconds while it is running or waiting for deep storage, and
 * keeps the answer; a failed request is tried again. One follower per flow, however often it is asked.
 */
export function followQuillanPull(store: FlowStore, api: Pick<CatalogEngineApi, "getQuillanPull"> = catalogEngineApi): void {
  if (following.has(store) || !pullIsFollowed(catalogState(store).get(PULL_KEY))) return;
  following.add(store);
  void (async () => {
    try {
      for (;;) {
        await sleep(PULL_POLL_MS);
        const pull = catalogState(store).get(PULL_KEY);
        if (!pull || !pullIsFollowed(pull)) return;
        try {
          const next = await api.getQuillanPull({ id: pull.id });
          // Kept only if nothing replaced the record asked about meanwhile: a pull started since, or the
          // answer of a pause or resume given while this request was out (newer than this answer).
          if (catalogState(store).get(PULL_KEY) === pull) store.set(PULL_KEY, next);
        } catch {
          // asked again on the next round
        }
      }
    } finally {
      following.delete(store);
    }
  })();
}

export type ArchiveConnectionBadge = "ready" | "connecting" | "disconnected";

export interface ArchiveCardState {
  connection: ArchiveConnectionBadge;
  accountText: string | null;
  planText: string | null;
  activeUploads: number;
  cloudItems: QuillanOriginal[];
  message: ConnectionMessage | string | null;
  pairing: { userCode: string; verifyUrl: string; retrying: boolean } | null;
  serverUrl: string;
  albums: QuillanAlbum[] | null;
  albumId: string | null;
  uploadLine: string | null;
  pull: { record: QuillanPull; label: string; canPause: boolean; canResume: boolean } | null;
}

export interface ArchiveActions {
  startPairing(address: string): Promise<void>;
  cancelPairing(): Promise<void>;
  openVerifyPage(): Promise<boolean>;
  disconnect(): Promise<void>;
  chooseAlbum(id: string): void;
  createAlbum(title: string): Promise<void>;
  restore(originalIds: string[]): Promise<void>;
  pausePull(): Promise<void>;
  resumePull(): Promise<void>;
}

export function useQuillanArchive(connection: QuillanConnection, store: FlowStore, t: Translator): { state: ArchiveCardState; actions: ArchiveActions } {
  const { state: conn, albums } = connection;
  const connected = conn.status === "connected";
  const [albumId, setAlbumId] = useState<string | null>(() => readStored(ALBUM_ID_KEY) || null);
  const album = connected ? (albums.find((a) => a.id === albumId) ?? null) : null;
  const [originals, setOriginals] = useState<QuillanOriginal[]>([]);
  const [originalsError, setOriginalsError] = useState<string | null>(null);
  const [transfers, setTransfers] = useState<ArchiveSaveTransfer[]>([]);
  const [pull, setPull] = useFlowKey(catalogState(store), PULL_KEY);
  const verified = pull?.verified ?? null;
  const albumKey = album?.id ?? null;

  useEffect(() => {
    if (!albumKey) {
      setOriginals([]);
      setOriginalsError(null);
      return;
    }
    let live = true;
    catalogEngineApi
      .listQuillanOriginals({ collectionId: albumKey })
      .then(({ originals: listed }) => {
        if (!live) return;
        setOriginals(listed);
        setOriginalsError(null);
      })
      .catch((error: unknown) => live && setOriginalsError(errorMessage(error) || t("catalog.quillan.noResponse")));
    return () => {
      live = false;
    };
  }, [albumKey, verified, t]);

  useEffect(() => {
    if (!connected) {
      setTransfers([]);
      return;
    }
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      let wait = UPLOAD_POLL_IDLE_MS;
      try {
        const { jobs } = await catalogEngineApi.listSaveTransfers({ offset: 0, limit: 20 });
        const toService = jobs.filter((job) => (job.plan?.destinations ?? []).some((d) => d?.kind === "quillan"));
        if (!live) return;
        setTransfers(toService);
        if (toService.some((job) => job.status === "running")) wait = UPLOAD_POLL_RUNNING_MS;
      } catch {
        // not shown; asked again later
      }
      if (live) timer = setTimeout(() => void ask(), wait);
    };
    void ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [connected]);

  useEffect(() => followQuillanPull(store), [store, pull]);

  const chooseAlbum = useCallback((id: string) => {
    setAlbumId(id);
    writeStored(ALBUM_ID_KEY, id);
  }, []);

  const actions: ArchiveActions = useMemo(
    () => ({
      async startPairing(address: string) {
        connection.clearMessage();
        await connection.startPairing(address);
      },
      cancelPairing: connection.cancelPairing,
      openVerifyPage: connection.openVerifyPage,
      disconnect: connection.disconnect,
      chooseAlbum,
      async createAlbum(title: string) {
        const created = await connection.createAlbum(title);
        chooseAlbum(created.id);
      },
      async restore(originalIds: string[]) {
        if (!albumKey) throw new ArchiveActionError("catalog.quillan.chooseAlbum");
        const chosen = await openPathDialog({ directory: true, memoryKey: "catalog.quillan.restore-folder", title: t("catalog.quillan.restoreFolderTitle") });
        const folder = Array.isArray(chosen) ? chosen[0] : chosen;
        if (!folder) return;
        const inspected = await catalogEngineApi.inspectSaveFolder({ path: folder });
        if (inspected.availability !== "available" || !inspected.directoryIdentity) throw new ArchiveActionError("catalog.quillan.folderUnavailable");
        setPull(await catalogEngineApi.startQuillanPull({ collectionId: albumKey, originalIds, destinationPath: folder, directoryIdentity: inspected.directoryIdentity }));
      },
      async pausePull() {
        if (!pull) return;
        await catalogEngineApi.pauseQuillanPull({ id: pull.id });
        setPull(await catalogEngineApi.getQuillanPull({ id: pull.id }));
      },
      async resumePull() {
        if (!pull) return;
        setPull(await catalogEngineApi.resumeQuillanPull({ id: pull.id }));
      },
    }),
    [connection, chooseAlbum, albumKey, pull, setPull, t],
  );

  const upload = uploadLine(transfers, t);
  const state: ArchiveCardState = {
    connection: connected ? "ready" : conn.status === "checking" || conn.status === "pairing" ? "connecting" : "disconnected",
    accountText: conn.status === "connected" ? conn.email || conn.serverUrl || null : null,
    planText: album ? t("catalog.quillan.planAlbum", { title: album.title }) : null,
    activeUploads: transfers.some((job) => job.status === "running") ? 1 : 0,
    cloudItems: album ? originals : [],
    message: originalsError ?? (conn.status === "disconnected" || conn.status === "connected" || conn.status === "pairing" ? (conn.message ?? null) : null),
    pairing: conn.status === "pairing" ? { userCode: conn.userCode, verifyUrl: conn.verifyUrl, retrying: conn.retrying } : null,
    serverUrl: connection.serverUrl,
    albums: connected ? albums : null,
    albumId: album?.id ?? null,
    uploadLine: upload,
    pull: pull ? { record: pull, label: quillanPullLabel(pull, t), canPause: pullIsFollowed(pull), canResume: pullCanResume(pull) } : null,
  };
  return { state, actions };
}
