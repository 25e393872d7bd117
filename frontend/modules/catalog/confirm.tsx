// A confirmation asked in the page: `ask(question)` opens the dialog and answers whether the user agreed.
import { useCallback, useRef, useState, type ReactNode } from "react";
import { Button } from "../../kit/button";
import { useT } from "../../services/i18n-provider";
import { AlertDialog, AlertDialogClose, AlertDialogDescription, AlertDialogFooter, AlertDialogHeader, AlertDialogPopup, AlertDialogTitle } from "../../kit/dialog";

export function useConfirm(): { ask: (question: string) => Promise<boolean>; dialog: ReactNode } {
  const t = useT();
  const [question, setQuestion] = useState<string | null>(null);
  const answer = useRef<((yes: boolean) => void) | null>(null);
  const ask = useCallback(
    (text: string) =>
      new Promise<boolean>((resolve) => {
        answer.current?.(false);
        answer.current = resolve;
        setQuestion(text);
      }),
    [],
  );
  const settle = (yes: boolean) => {
    answer.current?.(yes);
    answer.current = null;
    setQuestion(null);
  };
  const dialog = (
    <AlertDialog open={question !== null} onOpenChange={(open) => !open && settle(false)}>
      <AlertDialogPopup className="catalog-confirm">
        <AlertDialogHeader>
          <AlertDialogTitle>{t("catalog.confirm.title")}</AlertDialogTitle>
          <AlertDialogDescription className="whitespace-pre-line">{question}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogClose render={<Button variant="ghost" />}>{t("catalog.cancel")}</AlertDialogClose>
          <Button onClick={() => settle(true)}>{t("catalog.continue")}</Button>
        </AlertDialogFooter>
      </AlertDialogPopup>
    </AlertDialog>
  );
  return { ask, dialog };
}
