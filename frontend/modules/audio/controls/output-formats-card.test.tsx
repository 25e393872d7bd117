import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import type { AudioEncodingSettings, AudioChannelMode, EncodingMap, LoudnessProfile, TrimSilence } from "./encoding";
import { MidiOptionsCard, soundfontSizeText } from "./midi-options-card";
import { AudioOutputFormatsCard } from "./output-formats-card";

/** The card over real state, as the flow holds it; `seen` is the latest state after each change. */
function Harness({ formats, encodings = {}, seen }: { formats: string[]; encodings?: EncodingMap; seen: { current: Record<string, unknown> } }) {
  const [outputFormats, setFormats] = useState(formats);
  const [map, setMap] = useState<EncodingMap>(encodings);
  const [channels, setChannels] = useState<AudioChannelMode>("source");
  const [loudness, setLoudness] = useState<LoudnessProfile>("off");
  const [target, setTarget] = useState(-14);
  const [trim, setTrim] = useState<TrimSilence>("off");
  seen.current = { outputFormats, map, channels, loudness, target, trim };
  return (
    <AudioOutputFormatsCard
      outputFormats={outputFormats}
      toggleOutputFormat={(id) => setFormats((l) => (l.includes(id) ? l.filter((f) => f !== id) : [...l, id]))}
      outputChannelMode={channels}
      setOutputChannelMode={setChannels}
      outputQuality={6}
      outputEncodingByFormat={map}
      setFormatEncoding={(format, s: AudioEncodingSettings) => setMap((m) => ({ ...m, [format]: s }))}
      loudnessNormalize={loudness}
      setLoudnessNormalize={setLoudness}
      loudnessTargetLufs={target}
      setLoudnessTargetLufs={setTarget}
      trimSilence={trim}
      setTrimSilence={setTrim}
    />
  );
}

const mp3 = (seen: { current: Record<string, unknown> }) => (seen.current.map as Record<string, AudioEncodingSettings>).mp3;

describe("AudioOutputFormatsCard", () => {
  it("lists the formats by category and offers encoding rows only for formats that can be tuned", () => {
    const seen = { current: {} as Record<string, unknown> };
    render(<Harness formats={["wav", "aiff"]} seen={seen} />);
    expect(screen.getByText("Selected formats are lossless PCM - no quality settings apply.")).toBeInTheDocument();
    expect(screen.getByText("2 selected")).toBeInTheDocument();
    expect(screen.getAllByRole("group").map((g) => g.querySelector("legend")?.textContent).filter(Boolean)).toEqual(["Lossless", "General", "Compatibility / legacy"]);
    fireEvent.click(screen.getByText("MP3"));
    expect(seen.current.outputFormats).toEqual(["wav", "aiff", "mp3"]);
    expect(document.querySelector('input[type="range"][aria-label="MP3 quality"]')).not.toBeNull();
  });

  it("switches MP3 to a CBR bitrate, steps only to allowed bitrates, and shows a typed value's error once the field is left", async () => {
    const u = userEvent.setup();
    const seen = { current: {} as Record<string, unknown> };
    render(<Harness formats={["mp3"]} seen={seen} />);
    await u.click(screen.getByRole("button", { name: "Value" }));
    // VBR's own scale: LAME's 0-9, default 4.
    expect(mp3(seen)).toMatchObject({ useDirectValue: true, rateControl: "vbr", directValue: 4 });
    expect(screen.getByText("VBR q")).toBeInTheDocument();
    await u.click(screen.getByRole("combobox", { name: "MP3 rate control" }));
    await u.click(await screen.findByRole("option", { name: "CBR" }));
    expect(mp3(seen)).toMatchObject({ rateControl: "cbr", directValue: 128 });
    fireEvent.click(screen.getByRole("button", { name: "Raise the Bitrate" }));
    expect(mp3(seen).directValue).toBe(160);

    const field = screen.getByRole("textbox", { name: "MP3 Bitrate" });
    fireEvent.change(field, { target: { value: "130" } });
    expect(mp3(seen).directValue).toBe(130);
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.blur(field);
    expect(screen.getByRole("alert")).toHaveTextContent("130 is not a valid MP3 CBR bitrate.");
  });

  it("nudges a fractional Vorbis quality by whole numbers and tenths, and stops at the ends", () => {
    const seen = { current: {} as Record<string, unknown> };
    const vorbis = { "ogg-vorbis": { rateControl: "vbr" as const, useDirectValue: true, qualityLevel: 6, directValue: 10 } };
    render(<Harness formats={["ogg-vorbis"]} encodings={vorbis} seen={seen} />);
    expect(screen.getByRole("button", { name: "Raise by 1" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Raise by 0.1" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Lower by 0.1" }));
    fireEvent.click(screen.getByRole("button", { name: "Lower by 1" }));
    expect((seen.current.map as Record<string, AudioEncodingSettings>)["ogg-vorbis"].directValue).toBe(8.9);
  });

  it("keeps a loudness target within -70 to -5 LUFS and sets a profile's own target", async () => {
    const u = userEvent.setup();
    const seen = { current: {} as Record<string, unknown> };
    render(<Harness formats={["mp3"]} seen={seen} />);
    fireEvent.click(screen.getByRole("switch", { name: "Make levels consistent" }));
    expect(seen.current).toMatchObject({ loudness: "streaming", target: -14 });
    const target = screen.getByLabelText("Target loudness in LUFS");
    fireEvent.change(target, { target: { value: "-80" } });
    expect(seen.current.target).toBe(-14);
    fireEvent.blur(target);
    expect(seen.current.target).toBe(-70);
    fireEvent.change(target, { target: { value: "-3" } });
    fireEvent.blur(target);
    expect(seen.current.target).toBe(-5);
    fireEvent.change(target, { target: { value: "" } });
    fireEvent.blur(target);
    expect((target as HTMLInputElement).value).toBe("-5");
    await u.click(screen.getByRole("combobox", { name: "Loudness profile" }));
    await u.click(await screen.findByRole("option", { name: "Album" }));
    expect(seen.current).toMatchObject({ loudness: "album", target: -16 });
    fireEvent.click(screen.getByRole("switch", { name: "Cut quiet starts and ends" }));
    expect(seen.current.trim).toBe("edges");
  });
});

describe("MidiOptionsCard", () => {
  it("lists soundfonts with origin and size, and says how to get one when there is none or the list failed", async () => {
    const u = userEvent.setup();
    expect([512, 12 * 1024 + 300, 141.5 * 1048576].map(soundfontSizeText)).toEqual(["512 B", "12 KB", "141.5 MB"]);
    const props = { selectedSoundfontId: null, selectSoundfont: () => undefined, midiGain: 0.5, setMidiGain: () => undefined };
    const { rerender } = render(<MidiOptionsCard {...props} availableSoundfonts={[]} soundfontError={null} />);
    fireEvent.click(screen.getByRole("button", { name: /MIDI rendering/ }));
    expect(screen.getByText(/No soundfonts found\. Install a/)).toHaveTextContent("No soundfonts found. Install a .sf2 kit into the Vorn-Suite soundfonts folder to enable MIDI conversion.");
    rerender(<MidiOptionsCard {...props} availableSoundfonts={[]} soundfontError="permission denied" />);
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn't list soundfonts: permission denied");
    rerender(<MidiOptionsCard {...props} availableSoundfonts={[{ id: "fluid", name: "FluidR3 GM", bundled: true, sizeBytes: 148398306 }]} soundfontError={null} />);
    await u.click(screen.getByRole("combobox"));
    expect(await screen.findByRole("option")).toHaveTextContent("FluidR3 GM · bundled · 141.5 MB");
  });
});
