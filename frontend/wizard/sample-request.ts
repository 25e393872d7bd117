// One sample request at a time per preview, the latest asked winning: an answer (or failure) that
// arrives after a newer request was made, or after the preview was dismissed, is dropped.
import { useCallback, useRef, useState } from "react";
import { toUserErrorMessage } from "../services/errors";

export interface LatestSampleRequest<A> {
  answer: A | null;
  isPreviewing: boolean;
  error: string | null;
  /**
   * Asks for a sample; gives its answer, or null when it failed or a newer request (or a dismissal)
   * came first. `failure` reads a failure the answer itself reports, shown as the error.
   */
  run(ask: () => Promise<A>, failure?: (answer: A) => string | null): Promise<A | null>;
  /** Drops the answer, the error and whatever is still under way. */
  dismiss(): void;
}

export function useLatestSampleRequest<A>(): LatestSampleRequest<A> {
  const [answer, setAnswer] = useState<A | null>(null);
  const [isPreviewing, setPreviewing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);
  const run = useCallback(async (ask: () => Promise<A>, failure?: (answer: A) => string | null): Promise<A | null> => {
    const mine = ++generation.current;
    setPreviewing(true);
    setError(null);
    try {
      const got = await ask();
      if (mine !== generation.current) return null;
      const failed = failure?.(got) ?? null;
      if (failed) setError(failed);
      setAnswer(got);
      return got;
    } catch (e) {
      if (mine === generation.current) setError(toUserErrorMessage(e));
      return null;
    } finally {
      if (mine === generation.current) setPreviewing(false);
    }
  }, []);
  const dismiss = useCallback(() => {
    generation.current += 1;
    setAnswer(null);
    setError(null);
    setPreviewing(false);
  }, []);
  return { answer, isPreviewing, error, run, dismiss };
}
