// The Appearance tab.
import { LanguageCard } from "./language-card";
import { ThemeCard } from "./theme-card";
import { PreviewCard } from "./preview-card";

export function AppearanceSettings() {
  return (
    <>
      <LanguageCard />
      <ThemeCard />
      <PreviewCard />
    </>
  );
}
