// The review window of a change an AI assistant asked for: what would happen, file by file, and the
// user's answer. Closing it in any way declines; nothing starts unless the accept button is pressed.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Button } from "../kit/button";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../kit/dialog";
import { useT } from "../services/i18n-provider";
import type { AppConfirmationController, AppConfirmationReview } from "./confirmations";

const NONE = () => () => {};

/** m:ss of the time left, seconds rounded up, never below 0:00. */
export function timeLeft(expires: number, now: number): string {
  const seconds = Math.max(0, Math.ceil((expires - now) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function AppConfirmationDialog({ owner }: { owner: AppConfirmationController | null }) {
  const t = useT();
  const review = useSyncExternalStore(owner ? owner.subscribe : NONE, () => owner?.review ?? null);
  const [shown, setShown] = useState<AppConfirmationReview | null>(review);
  const [now, setNow] = useState(() => Date.now());
  const decided = useRef<string | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (review) setShown(review);
  }, [review]);

  useEffect(() => {
    if (!review) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [review]);

  const decide = (accepted: boolean) => {
    if (!owner || !review || decided.current === review.id) return;
    decided.current = review.id;
    owner.decide(review.id, accepted);
  };

  const itemsLabelId = "vorn-ai-review-items";
  return (
    <Dialog
      open={review !== null}
      onOpenChange={(open) => {
        if (!open) decide(false);
      }}
    >
      <DialogPopup showCloseButton={false} initialFocus={cancelRef} className="max-w-[640px]">
        {shown ? (
          <>
            <DialogHeader>
              <DialogTitle>{shown.title}</DialogTitle>
              <DialogDescription>{shown.summary}</DialogDescription>
            </DialogHeader>
            <DialogPanel className="flex flex-col gap-3 text-sm">
              <dl className="flex flex-col gap-1">
                {shown.facts.map((fact) => (
                  <div key={fact.label} data-private="true">
                    <dt className="inline font-medium">{fact.label}: </dt>
                    <dd className="inline [overflow-wrap:anywhere]">{fact.value}</dd>
                  </div>
                ))}
              </dl>
              <p id={itemsLabelId} className="font-medium">
                {shown.itemsLabel}
              </p>
              <ol
                aria-labelledby={itemsLabelId}
                tabIndex={0}
                data-private="true"
                className="list-decimal overflow-auto rounded-md border py-2 ps-8 pe-3 font-mono text-xs [overflow-wrap:anywhere]"
                style={{ maxHeight: "40vh" }}
              >
                {shown.items.map((item, i) => (
                  <li key={i}>{item}</li>
                ))}
              </ol>
              <p role="status" aria-live="polite">
                {t("ai.review.expires", { time: timeLeft(shown.expires, now) })}
              </p>
            </DialogPanel>
            <DialogFooter>
              <Button ref={cancelRef} variant="outline" onClick={() => decide(false)}>
                {t("ai.review.dontStart")}
              </Button>
              <Button onClick={() => decide(true)}>{shown.actionLabel}</Button>
            </DialogFooter>
          </>
        ) : null}
      </DialogPopup>
    </Dialog>
  );
}
