// The format guide ("/audio/quality-guide"): plain words on which audio output format to pick. It
// hands nothing back; both buttons return to the convert page, whose wizard keeps its own state.
import { CheckCircle2Icon, FileAudioIcon } from "lucide-react";
import { SettingsSectionCard } from "../../../kit/page-components";
import { WizardNavBar } from "../../../wizard/frame";
import "./controls.css";

export interface FormatGuideChoice {
  title: string;
  format: string;
  bestFor: string;
  tradeoff: string;
}

export const FORMAT_GUIDE_CHOICES: readonly FormatGuideChoice[] = [
  {
    title: "Great for everything",
    format: "OGG Vorbis",
    bestFor: "Higher quality at smaller file sizes than MP3. Great support on phones, computers, apps, and games.",
    tradeoff: "A few car stereos, TVs, and older players still need MP3 instead.",
  },
  {
    title: "Hardware compatibility",
    format: "MP3",
    bestFor: "Car stereos, TVs, receivers, and other devices that don't support OGG Vorbis.",
    tradeoff: "Larger files or lower quality than OGG at the same size. Pick it when the player is the constraint.",
  },
  {
    title: "Keep exact quality",
    format: "FLAC",
    bestFor: "Lossless compression. Preserves the original audio exactly while taking less space than WAV.",
    tradeoff: "Usually for people who already know they want lossless audio.",
  },
  {
    title: "Smallest files",
    format: "Opus",
    bestFor: "More efficient than Vorbis, especially at low bitrates. Great when file size matters.",
    tradeoff: "Sounds good for the size, but compatibility is the catch.",
  },
  {
    title: "Apple, phones & video",
    format: "M4A / AAC",
    bestFor: "Widely supported by Apple devices, phones, video software, streaming, and consumer hardware.",
    tradeoff: "A strong everyday choice when the destination is Apple or video.",
  },
];

export interface QualityGuideScreenProps {
  onBack?: () => void;
  onConvert?: () => void;
}

const nothing = () => undefined;

export function QualityGuideScreen({ onBack, onConvert }: QualityGuideScreenProps) {
  return (
    <div className="audio-quality-guide">
      <SettingsSectionCard
        title="Which audio format should I pick?"
        description="Output format affects sound, file size, and where the file will play. Vorn mode uses safe defaults for each format. When in doubt, pick OGG Vorbis. Pick MP3 for devices that don't play OGG."
      >
        <p className="audio-quality-guide__intro">
          <FileAudioIcon aria-hidden />
          <span>Vorn mode guide</span>
        </p>
      </SettingsSectionCard>
      <ul className="audio-quality-guide__grid">
        {FORMAT_GUIDE_CHOICES.map((choice) => (
          <li key={choice.title} className="audio-quality-guide__card">
            <CheckCircle2Icon aria-hidden className="audio-quality-guide__check" />
            <h3>{choice.title}</h3>
            <p className="audio-quality-guide__format">{choice.format}</p>
            <dl>
              <dt>Best for</dt>
              <dd>{choice.bestFor}</dd>
              <dt>Tradeoff</dt>
              <dd>{choice.tradeoff}</dd>
            </dl>
          </li>
        ))}
      </ul>
      <WizardNavBar back={{ onClick: onBack ?? nothing }} next={{ label: "Pick a format", onClick: onConvert ?? nothing }} />
    </div>
  );
}
