// What the Save files screen holds while it is open (the flow keys hold the rest), the folder dialogs it
// opens, and the context its loads and actions share.
import { useCallback, useRef, useState } from "react";
import type { FlowStore } from "../../../flows/flow-store";
import type { Translator } from "../../../services/i18n";
import { openPathDialog } from "../../../services/native";
import type { SaveApi } from "./rescue";
import type { SaveKeys } from "./save-keys";
import type { SaveAttempt, SaveInventory, SaveTransferJob } from "./types";
import type { ExactCopies } from "./view";

export interface QuillanLink {
  connected: boolean;
  albums: { id: string; title: string }[];
  /** Asks the service again; awaited before a save starts or resumes. */
  check: () => Promise<unknown>;
}

type Dialog = "files" | "coverage" | null;
export type DetailsDialog = { kind: Dialog; page: number; rows: { id: string; relativePath: string; sizeBytes: number }[]; loading: boolean };
export type BrowseDialog = { folder: string; search: string; page: number; files: { id: string; name: string; path: string; sizeBytes: number }[]; count: number };
export const CLOSED_DETAILS: DetailsDialog = { kind: null, page: 0, rows: [], loading: false };

export function useSaveScreenState() {
  const [screenError, setScreenError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [pausing, setPausing] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const [transfers, setTransfers] = useState<{ jobs: SaveTransferJob[]; total: number }>({ jobs: [], total: 0 });
  const [attempts, setAttempts] = useState<{ job: SaveTransferJob; rows: SaveAttempt[]; page: number } | null>(null);
  const [artifacts, setArtifacts] = useState<{ total: number; paths: string[]; page: number } | null>(null);
  const [details, setDetails] = useState<DetailsDialog>(CLOSED_DETAILS);
  const [browse, setBrowse] = useState<BrowseDialog | null>(null);
  const [candidates, setCandidates] = useState<SaveInventory[]>([]);
  const [exact, setExact] = useState<ExactCopies>({ state: "waiting", summary: null });
  const [stopDialog, setStopDialog] = useState(false);
  /** Work that must not start twice while it is on its way. */
  const guards = useRef({ search: false, rescue: false, scan: false, start: false });
  const bump = useCallback(() => setRefresh((n) => n + 1), []);
  return {
    screenError, setScreenError, starting, setStarting, cancelling, setCancelling, pausing, setPausing, refresh, bump,
    transfers, setTransfers, attempts, setAttempts, artifacts, setArtifacts, details, setDetails, browse, setBrowse,
    candidates, setCandidates, exact, setExact, stopDialog, setStopDialog, guards,
  };
}

export type SaveScreenState = ReturnType<typeof useSaveScreenState>;

/** What the screen's loads and actions work with: the engine, the flow and its keys, and the screen's own state. */
export interface SaveContext {
  store: FlowStore;
  api: SaveApi;
  t: Translator;
  quillan: QuillanLink;
  keys: SaveKeys;
  s: SaveScreenState;
}

const FOLDER_DIALOGS = {
  rescueSource: ["catalog.save.rescue-source", "catalog.save.dialog.rescueSource"],
  rescueDestination: ["catalog.save.rescue-destination", "catalog.save.dialog.rescueDestination"],
  sourceFolder: ["catalog.save.source-folder", "catalog.save.dialog.sourceFolder"],
  sourceNas: ["catalog.save.source-nas", "catalog.save.dialog.sourceNas"],
  destinationFolder: ["catalog.save.destination-folder", "catalog.save.dialog.destinationFolder"],
  destinationNas: ["catalog.save.destination-nas", "catalog.save.dialog.destinationNas"],
} as const;

export async function chooseFolder(which: keyof typeof FOLDER_DIALOGS, t: Translator): Promise<string | null> {
  const [memoryKey, title] = FOLDER_DIALOGS[which];
  const chosen = await openPathDialog({ directory: true, multiple: false, title: t(title), memoryKey });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  return typeof path === "string" && path !== "" ? path : null;
}
