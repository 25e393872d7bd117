// The help button beside the simple-mode format cards: opens the format guide.
import { CircleHelpIcon } from "lucide-react";
import { Button } from "../../../kit/button";

export function FormatGuideButton({ onOpen }: { onOpen: () => void }) {
  return (
    <Button
      size="sm"
      variant="ghost"
      onClick={onOpen}
      title="Not sure what to pick? See a plain-English guide to formats, file size, and compatibility."
    >
      <CircleHelpIcon aria-hidden />
      Open format guide
    </Button>
  );
}
