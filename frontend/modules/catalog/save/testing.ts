// Records and a fake engine for the Save files tests.
import type { SaveApi } from "./rescue";
import type { SaveInventory, SaveTransferJob, SaveTransferPlan } from "./types";

export function inventory(over: Partial<SaveInventory> = {}): SaveInventory {
  return {
    id: "inv1",
    sourceRoot: "/media/card",
    status: "complete",
    filesSeen: 12,
    categories: [
      { category: "image", count: 8, bytes: 8000 },
      { category: "video", count: 2, bytes: 20000 },
      { category: "document", count: 2, bytes: 200 },
    ],
    coverage: { unreadableCount: 0, unreadableSamples: [], skippedDirectoryCount: 1, skippedDirectorySamples: ["/media/card/node_modules"], samplesTruncated: false },
    enrichment: { status: "complete", hashed: 12, changed: 0, unreadable: 0, pending: 0 },
    reviewPile: [{ category: "image", reason: "screenshot", count: 3, bytes: 900 }],
    ...over,
  };
}

export function plan(over: Partial<SaveTransferPlan> = {}): SaveTransferPlan {
  return {
    id: "plan1",
    sourceRoot: "/media/card",
    inventoryId: "inv1",
    selectedCount: 10,
    selectedBytes: 1000,
    omissionsAcknowledged: false,
    coverage: { unreadableCount: 0, skippedDirectoryCount: 1, filteredFileCount: 0 },
    destinations: [{ id: "d1", kind: "folder", rootPath: "/backup/a" }],
    ...over,
  };
}

export function job(over: Partial<SaveTransferJob> = {}): SaveTransferJob {
  return { id: "job1", status: "running", plan: plan(), verifiedFiles: 0, verifiedCopies: 0, totalCopies: 10, failedCopies: 0, ...over };
}

/** An engine that answers from the given functions and records what it was sent. */
export function fakeSaveApi(answers: Partial<Record<keyof SaveApi, (payload: never) => unknown>>) {
  const calls: [string, unknown][] = [];
  const api = new Proxy({} as SaveApi, {
    get: (_, method: string) => async (payload: unknown) => {
      calls.push([method, payload]);
      const answer = answers[method as keyof SaveApi];
      if (!answer) throw new Error(`Unknown command: ${method}.`);
      return answer(payload as never);
    },
  });
  return { api, calls, sent: (method: string) => calls.filter(([m]) => m === method).map(([, p]) => p) };
}
