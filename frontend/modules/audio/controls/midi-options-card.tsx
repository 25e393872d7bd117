// The MIDI rendering options of the output step, shown while MIDI files are among the sources: which
// soundfont plays them and the synthesiser's gain.
import { ChevronDownIcon } from "lucide-react";
import { useId } from "react";
import { Badge } from "../../../kit/badge";
import { Collapsible, CollapsiblePanel, CollapsibleTrigger } from "../../../kit/collapsible";
import { Select, SelectItem, SelectPopup, SelectTrigger, SelectValue } from "../../../kit/select";
import { Slider } from "../../../kit/slider";
import { useT } from "../../../services/i18n-provider";
import "./controls.css";

export interface SoundfontChoice {
  id: string;
  name: string;
  bundled: boolean;
  sizeBytes: number;
}

/** "512 B", "12 KB", "141.5 MB". */
export function soundfontSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export interface MidiOptionsCardProps {
  availableSoundfonts: readonly SoundfontChoice[];
  selectedSoundfontId: string | null;
  selectSoundfont(id: string | null): void;
  midiGain: number;
  setMidiGain(gain: number): void;
  soundfontError: string | null;
}

export function MidiOptionsCard(props: MidiOptionsCardProps) {
  const t = useT();
  const id = useId();
  const { availableSoundfonts: fonts } = props;
  const [before, after] = t("audio.midi.none").split("{ext}");
  const label = (f: SoundfontChoice) => `${f.name} · ${t(f.bundled ? "audio.midi.bundled" : "audio.midi.user")} · ${soundfontSizeText(f.sizeBytes)}`;
  const first = (v: number | readonly number[]) => (Array.isArray(v) ? (v as number[])[0] : (v as number));
  return (
    <Collapsible className="audio-midi-card">
      <CollapsibleTrigger className="audio-midi-card__trigger">
        <span className="flex flex-col items-start">
          <span className="font-semibold">{t("audio.midi.title")}</span>
          <span className="text-xs text-muted-foreground">{t("audio.midi.subtitle")}</span>
        </span>
        <ChevronDownIcon className="audio-midi-card__chevron" aria-hidden />
      </CollapsibleTrigger>
      <CollapsiblePanel className="audio-midi-card__panel">
        <div className="flex flex-col gap-1">
          <label htmlFor={`${id}-kit`} className="text-sm font-medium">
            {t("audio.midi.kit")}
          </label>
          <p className="text-xs text-muted-foreground">{t("audio.midi.kitHelp")}</p>
          {props.soundfontError ? (
            <p role="alert" className="audio-midi-card__error">
              {t("audio.midi.listError", { error: props.soundfontError })}
            </p>
          ) : fonts.length === 0 ? (
            <p className="text-sm">
              {before}
              <code>.sf2</code>
              {after}
            </p>
          ) : (
            <Select
              items={fonts.map((f) => ({ value: f.id, label: label(f) }))}
              value={props.selectedSoundfontId}
              onValueChange={(v: unknown) => props.selectSoundfont(typeof v === "string" ? v : null)}
            >
              <SelectTrigger id={`${id}-kit`} size="sm" className="w-full">
                <SelectValue placeholder={t("audio.midi.pick")} />
              </SelectTrigger>
              <SelectPopup>
                {fonts.map((f) => (
                  <SelectItem key={f.id} value={f.id}>
                    {label(f)}
                  </SelectItem>
                ))}
              </SelectPopup>
            </Select>
          )}
        </div>
        <div className="flex flex-col gap-1">
          <span id={`${id}-gain`} className="text-sm font-medium">
            {t("audio.midi.gain")}
          </span>
          <p className="text-xs text-muted-foreground">{t("audio.midi.gainHelp")}</p>
          <div className="flex items-center gap-3">
            <Slider aria-labelledby={`${id}-gain`} min={0} max={10} step={0.1} value={props.midiGain} onValueChange={(v: number | readonly number[]) => props.setMidiGain(Math.round(first(v) * 10) / 10)} />
            <Badge variant="secondary">{props.midiGain.toFixed(1)}</Badge>
          </div>
        </div>
      </CollapsiblePanel>
    </Collapsible>
  );
}
