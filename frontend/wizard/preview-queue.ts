// Latest-wins preview requests: one sample request runs at a time, only the newest change waits, and a
// result is committed only when no newer change is waiting.
import { useCallback, useRef, useState } from "react";

export interface LatestWinsOptions<T> {
  request: (item: T) => Promise<boolean>;
  onCommitted: (item: T) => void;
}

/** The queue without React, so the loop can be driven and tested on its own. */
export function createLatestWinsQueue<T>(getOptions: () => LatestWinsOptions<T>, setQueued: (queued: boolean) => void) {
  let pending: { item: T } | null = null;
  let running = false;
  let generation = 0;

  const run = async (g: number) => {
    try {
      while (pending) {
        if (generation !== g) return;
        const { item } = pending;
        pending = null;
        let ok = false;
        try {
          ok = (await getOptions().request(item)) === true;
        } catch {
          ok = false;
        }
        if (generation !== g) return;
        if (ok && !pending) getOptions().onCommitted(item);
      }
    } finally {
      if (generation === g) {
        running = false;
        setQueued(false);
      }
    }
  };

  return {
    enqueue(item: T) {
      pending = { item };
      if (running) return;
      running = true;
      setQueued(true);
      void run(generation);
    },
    cancelQueued() {
      generation += 1;
      pending = null;
      running = false;
      setQueued(false);
    },
  };
}

export function useLatestWinsPreviewRequest<T>(options: LatestWinsOptions<T>) {
  const [isQueuedPreviewing, setQueued] = useState(false);
  const latest = useRef(options);
  latest.current = options;
  const queue = useRef<ReturnType<typeof createLatestWinsQueue<T>> | null>(null);
  if (!queue.current) queue.current = createLatestWinsQueue<T>(() => latest.current, setQueued);
  const enqueue = useCallback((item: T) => queue.current!.enqueue(item), []);
  const cancelQueued = useCallback(() => queue.current!.cancelQueued(), []);
  return { isQueuedPreviewing, enqueue, cancelQueued };
}
