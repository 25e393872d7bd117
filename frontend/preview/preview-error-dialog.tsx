// PreviewErrorRemedyDialog: why a preview failed, what to do, an optional fix the caller offers, and Retry.
import { CheckIcon, DownloadIcon, LoaderCircleIcon, TriangleAlertIcon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../kit/button";
import { Collapsible, CollapsiblePanel, CollapsibleTrigger } from "../kit/collapsible";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../kit/dialog";
import { toUserErrorMessage } from "../services/errors";
import { useT } from "../services/i18n-provider";
import type { PreviewErrorGuidance, PreviewErrorRemedy } from "./preview-guidance";
import { previewBaseName } from "./preview-kind";

export interface PreviewErrorRemedyDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  guidance: PreviewErrorGuidance;
  fileName: string;
  onRetry?: () => void;
  remedy?: PreviewErrorRemedy;
  /** The remedy's state starts over whenever this changes (the preview bumps it on each retry). */
  remedyResetKey?: unknown;
}

type RemedyState = { status: "idle" } | { status: "running" } | { status: "done"; message: string } | { status: "failed"; message: string };

export function PreviewErrorRemedyDialog({ open, onOpenChange, guidance, fileName, onRetry, remedy, remedyResetKey }: PreviewErrorRemedyDialogProps) {
  const t = useT();
  const [remedyState, setRemedyState] = useState<RemedyState>({ status: "idle" });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => setRemedyState({ status: "idle" }), [remedyResetKey]);

  const runRemedy = async () => {
    if (!remedy) return;
    setRemedyState({ status: "running" });
    try {
      const message = await remedy.run();
      if (mounted.current) setRemedyState({ status: "done", message });
    } catch (error) {
      const message = toUserErrorMessage(error, "preview-error-remedy");
      if (mounted.current) setRemedyState({ status: "failed", message });
    }
  };

  const retry = () => {
    onOpenChange(false);
    onRetry?.();
  };

  return (
    <Dialog open={open} onOpenChange={(next) => onOpenChange(next)}>
      <DialogPopup className="preview-error-dialog">
        <DialogHeader>
          <div className="flex items-center gap-2">
            <TriangleAlertIcon className="size-5 shrink-0 text-warning" aria-hidden="true" />
            <DialogTitle>{guidance.title}</DialogTitle>
          </div>
          <DialogDescription className="whitespace-pre-line">{guidance.summary}</DialogDescription>
        </DialogHeader>
        <DialogPanel className="flex flex-col gap-3 text-sm">
          {guidance.steps.length > 0 ? (
            <ol className="list-decimal space-y-1 ps-5">
              {guidance.steps.map((step) => (
                <li key={step}>{step}</li>
              ))}
            </ol>
          ) : null}
          {guidance.hint ? <p className="text-xs text-muted-foreground">{guidance.hint}</p> : null}
          {remedy ? (
            <div className="flex flex-col items-start gap-1.5">
              <Button
                size="sm"
                variant={remedyState.status === "done" ? "outline" : "default"}
                disabled={remedyState.status === "running" || remedyState.status === "done"}
                onClick={runRemedy}
              >
                {remedyState.status === "running" ? (
                  <LoaderCircleIcon className="animate-spin" aria-hidden="true" />
                ) : remedyState.status === "done" ? (
                  <CheckIcon aria-hidden="true" />
                ) : (
                  <DownloadIcon aria-hidden="true" />
                )}
                {remedyState.status === "running"
                  ? (remedy.busyMessage ?? t("common.workingEllipsis"))
                  : remedyState.status === "done"
                    ? t("preview.dialog.installed")
                    : remedy.label}
              </Button>
              {remedyState.status === "done" ? <p role="status">{remedyState.message}</p> : null}
              {remedyState.status === "failed" ? (
                <p role="alert" className="select-text text-destructive">
                  {remedyState.message}
                </p>
              ) : null}
            </div>
          ) : null}
          <p className="ph-no-capture select-text break-all text-xs text-muted-foreground">{t("preview.dialog.file", { name: previewBaseName(fileName) })}</p>
          {guidance.detail ? (
            <Collapsible className="ph-no-capture text-xs">
              <CollapsibleTrigger className="text-muted-foreground underline-offset-4 hover:underline">{t("preview.dialog.details")}</CollapsibleTrigger>
              <CollapsiblePanel>
                <pre className="mt-1 select-text whitespace-pre-wrap break-all rounded-md bg-muted p-2 font-mono">{guidance.detail}</pre>
              </CollapsiblePanel>
            </Collapsible>
          ) : null}
        </DialogPanel>
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            {t("preview.dialog.close")}
          </Button>
          {onRetry && guidance.retryable ? (
            <Button onClick={retry}>{remedyState.status === "done" ? t("preview.dialog.playNow") : t("preview.retry")}</Button>
          ) : null}
        </DialogFooter>
      </DialogPopup>
    </Dialog>
  );
}
