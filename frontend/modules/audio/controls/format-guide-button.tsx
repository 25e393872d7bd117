// The help button beside the simple-mode format cards: opens the format guide.
import { CircleHelpIcon } from "lucide-react";
import { Button } from "../../../kit/button";
import { useT } from "../../../services/i18n-provider";

export function FormatGuideButton({ onOpen }: { onOpen: () => void }) {
  const t = useT();
  return (
    <Button
      size="sm"
      variant="ghost"
      onClick={onOpen}
      title={t("audio.guideButton.title")}
    >
      <CircleHelpIcon aria-hidden />
      {t("audio.guideButton.label")}
    </Button>
  );
}
