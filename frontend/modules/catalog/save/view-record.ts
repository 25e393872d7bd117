// The record the step views draw from: which screen the flow is on, and what each screen shows.
import type { Translator } from "../../../services/i18n";
import { walkRunning } from "./model";
import type { SaveKeys } from "./save-keys";
import type { QuillanLink } from "./screen-state";
import type { SaveInventory, SaveTransferJob } from "./types";
import type { ContinueRow, ExactCopies, SaveViewRecord } from "./view";

interface ViewInputs {
  keys: SaveKeys;
  screenError: string | null;
  starting: boolean;
  cancelling: boolean;
  pausing: boolean;
  transfers: SaveTransferJob[];
  exact: ExactCopies;
  candidates: SaveInventory[];
  quillan: QuillanLink;
  t: Translator;
}

/** The rows of "Continue saving": unfinished transfers, then the inventory in view when nothing was made from it. */
export function continueRows(transfers: SaveTransferJob[], inventory: SaveInventory | null, job: SaveTransferJob | null, t: Translator): ContinueRow[] {
  const rows: ContinueRow[] = transfers
    .filter((j) => j.status !== "completed")
    .map((j) => ({
      id: j.id,
      label: j.plan.sourceRoot,
      detail: t("catalog.save.home.transferDetail", { verified: String(j.verifiedFiles), n: String(j.plan.selectedCount), status: j.status }),
      button: t("catalog.save.home.viewSave"),
    }));
  const madeFrom = (j: SaveTransferJob | null) => j?.plan?.inventoryId === inventory?.id;
  if (inventory && !transfers.some(madeFrom) && !madeFrom(job)) {
    const running = walkRunning(inventory);
    const state = running ? t("catalog.save.home.scanRunning") : inventory.status === "partial" ? t("catalog.save.home.scanIncomplete") : t("catalog.save.home.scanReady");
    rows.push({
      id: inventory.id,
      label: inventory.sourceRoot,
      detail: t("catalog.save.home.inventoryDetail", { n: String(inventory.filesSeen) }) + state,
      button: running ? t("catalog.save.home.viewScan") : t("catalog.save.home.reviewInventory"),
    });
  }
  return rows.slice(0, 8);
}

export function buildView({ keys, screenError, starting, cancelling, pausing, transfers, exact, candidates, quillan, t }: ViewInputs): SaveViewRecord {
  const { step, job, inventory } = keys;
  let screen: SaveViewRecord["screen"] = "home";
  if (step === "job" && job) screen = job.status === "completed" || job.status === "attention" || job.status === "stopped" ? "result" : "progress";
  else if (step === "destination") screen = "destination";
  else if (step === "source") screen = "source";
  else if (step === "inventory" && inventory) screen = "inventory";
  else if (step === "review" && inventory) screen = "review";
  return {
    screen,
    source: keys.source,
    rescueDestination: keys.rescueDestination,
    inventory,
    inventoryLoading: !!keys.inventoryId && !inventory,
    screenError,
    starting,
    cancelling,
    pausing,
    continueRows: continueRows(transfers, inventory, job, t),
    selected: keys.selected,
    excluded: keys.excluded,
    acknowledged: keys.acknowledged,
    layout: keys.layout,
    skipExactCopies: keys.skipExactCopies,
    exact,
    candidates,
    compare: keys.compare,
    plan: keys.plan,
    targets: keys.targets,
    quillan: { connected: quillan.connected, albums: quillan.albums },
    album: quillan.connected ? keys.album : null,
    job,
  };
}
