// Where a restore ("pull") of originals from the cloud archive stands, as the catalog flow's activity
// and the Jobs page read it: apart from the archive's state, which loads with the catalog's screens.
import type { QuillanPull } from "./archive-records";

export const pullIsFollowed = (pull: QuillanPull | null | undefined) => pull?.status === "running" || pull?.status === "waiting";
export const pullCanResume = (pull: QuillanPull | null | undefined) => pull?.status === "paused" || pull?.status === "attention";
