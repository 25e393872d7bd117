// The format guide ("/audio/quality-guide"): plain words on which audio output format to pick. It
// hands nothing back; both buttons return to the convert page, whose wizard keeps its own state.
import { CheckCircle2Icon, FileAudioIcon } from "lucide-react";
import { SettingsSectionCard } from "../../../kit/page-components";
import type { TranslationKey } from "../../../services/i18n";
import { useT } from "../../../services/i18n-provider";
import { WizardNavBar } from "../../../wizard/frame";
import "./controls.css";

export interface FormatGuideChoice {
  id: "vorbis" | "mp3" | "flac" | "opus" | "aac";
  format: string;
}

/** The guide's cards; each card's title, best use and trade-off are the texts `audio.guide.<id>.*`. */
export const FORMAT_GUIDE_CHOICES: readonly FormatGuideChoice[] = [
  { id: "vorbis", format: "OGG Vorbis" },
  { id: "mp3", format: "MP3" },
  { id: "flac", format: "FLAC" },
  { id: "opus", format: "Opus" },
  { id: "aac", format: "M4A / AAC" },
];

const guideText = (choice: FormatGuideChoice, part: "title" | "bestFor" | "tradeoff") => `audio.guide.${choice.id}.${part}` as TranslationKey;

export interface QualityGuideScreenProps {
  onBack?: () => void;
  onConvert?: () => void;
}

const nothing = () => undefined;

export function QualityGuideScreen({ onBack, onConvert }: QualityGuideScreenProps) {
  const t = useT();
  return (
    <div className="audio-quality-guide">
      <SettingsSectionCard
        title={t("audio.guide.title")}
        description={t("audio.guide.description")}
      >
        <p className="audio-quality-guide__intro">
          <FileAudioIcon aria-hidden />
          <span>{t("audio.guide.intro")}</span>
        </p>
      </SettingsSectionCard>
      <ul className="audio-quality-guide__grid">
        {FORMAT_GUIDE_CHOICES.map((choice) => (
          <li key={choice.id} className="audio-quality-guide__card">
            <CheckCircle2Icon aria-hidden className="audio-quality-guide__check" />
            <h3>{t(guideText(choice, "title"))}</h3>
            <p className="audio-quality-guide__format">{choice.format}</p>
            <dl>
              <dt>{t("audio.guide.bestFor")}</dt>
              <dd>{t(guideText(choice, "bestFor"))}</dd>
              <dt>{t("audio.guide.tradeoff")}</dt>
              <dd>{t(guideText(choice, "tradeoff"))}</dd>
            </dl>
          </li>
        ))}
      </ul>
      <WizardNavBar back={{ onClick: onBack ?? nothing }} next={{ label: t("audio.guide.pick"), onClick: onConvert ?? nothing }} />
    </div>
  );
}
