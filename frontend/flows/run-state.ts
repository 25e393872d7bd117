// What clearing a convert run clears: the one list of a run's state that a new run (started, retried
// or resumed, from the wizard or the Jobs page), leaving the results and a job removed from the Jobs
// page all put back, so no key of an earlier run is left over to be read as the new one's.

/** A convert run's state as a flow store holds it before any run (the values a cleared run takes). */
export const CLEARED_RUN_STATE = {
  isPreparingBatch: false,
  isStartingRun: false,
  isCancellingConversion: false,
  isRetryingFailed: false,
  runStartedAt: null,
  pauseStartedAt: null,
  isProgressPaused: false,
  pausedDurationMs: 0,
  runTotalCount: 0,
  progressIndex: 0,
  progressPhase: "encoding",
  workerStats: null,
  runResult: null,
  // The rows the engine reported one by one belong to the run that reported them.
  resultItems: null,
  progressSnapshot: null,
  runCancelled: false,
  runtimeError: null,
  reviewRows: [] as never[],
  plannedConflictCount: 0,
  diskSpaceWarning: null,
  diskSpaceAcknowledged: true,
};

