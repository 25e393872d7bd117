import { renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AUDIO_CONVERT_SETTINGS_DEFAULTS } from "../settings/stored-records";
import { buildNamedPresetSettings, dispatchNamedPresetApplied, sanitizeNamedPresetSettings, storeNamedPresetFormats, useNamedPresetAppliedListener } from "./named-presets";
import { FlowStore } from "../../../flows/flow-store";
import { applyAudioPreset, applySharedAudioPreset, captureAudioPreset, type AudioPresetFlow } from "./preset-controls";

function fakeFlow(overrides: Partial<AudioPresetFlow> = {}) {
  const calls: [string, unknown][] = [];
  const record = (name: string) => (value?: unknown) => void calls.push([name, value]);
  const flow = {
    outputFormats: ["mp3"], outputQuality: 6, outputEncodingByFormat: {}, outputChannelMode: "source", loudnessNormalize: "off", loudnessTargetLufs: -14,
    trimSilence: "off", preserveStructure: true, midiGain: 0.5, selectedSoundfontId: null, searchFormats: ["mp3", "wav"], otherInputExtensions: [],
    availableSoundfonts: [{ id: "fluid" }], step: "review", busy: false,
    setOutputFormats: record("outputFormats"), setOutputQuality: record("outputQuality"), setOutputEncodingByFormat: record("encodings"),
    setOutputChannelMode: record("channels"), setLoudnessNormalize: record("loudness"), setLoudnessTargetLufs: record("lufs"), setTrimSilence: record("trim"),
    setPreserveStructure: record("structure"), selectSoundfont: record("soundfont"), setMidiGain: record("gain"), setSearchFormats: record("search"),
    setOtherInputExtensions: record("other"), clearPresetPreviewOverrides: record("clearOverrides"), setStep: record("step"),
    ...overrides,
  } as AudioPresetFlow;
  return { flow, calls };
}

const preset = (extra: Record<string, unknown> = {}) => ({
  outputFormats: ["flac", "mp3"], outputQuality: 8, outputEncodingByFormat: {}, outputChannelMode: "stereo", loudnessNormalize: "album", loudnessTargetLufs: -16,
  trimSilence: "edges", preserveStructure: false, midiGain: 1, selectedSoundfontId: null, ...extra,
});

describe("named presets", () => {
  it("keep the save folder but not the junk-folder switch, and are checked field by field when applied", () => {
    const settings = { ...AUDIO_CONVERT_SETTINGS_DEFAULTS, defaultOutputDir: "/out", skipJunkDirectories: false };
    expect(buildNamedPresetSettings(settings)).toEqual({
      dedupeInputs: true, savePlayableValidationFailures: true, defaultConflictPolicy: "prompt", defaultSelfConvertPolicy: "prompt", convertWorkerCpuPercent: 100, defaultOutputDir: "/out",
    });
    expect(buildNamedPresetSettings(AUDIO_CONVERT_SETTINGS_DEFAULTS)).not.toHaveProperty("defaultOutputDir");
    expect(
      sanitizeNamedPresetSettings({ convertWorkerCpuPercent: 5, defaultConflictPolicy: "ask", defaultSelfConvertPolicy: "rename", skipJunkDirectories: false, defaultOutputDir: "  ", dedupeInputs: 1 }),
    ).toEqual({ convertWorkerCpuPercent: 10, defaultSelfConvertPolicy: "rename", skipJunkDirectories: false });
    expect([null, "x", [1]].map(sanitizeNamedPresetSettings)).toEqual([{}, {}, {}]);
  });

  it("the applied event sets the open wizard's formats; an empty list changes nothing", () => {
    const set = vi.fn();
    renderHook(() => useNamedPresetAppliedListener(set));
    dispatchNamedPresetApplied({ outputFormat: "flac" });
    dispatchNamedPresetApplied({ outputFormat: "wav", outputFormats: [] });
    dispatchNamedPresetApplied({});
    dispatchNamedPresetApplied({ outputFormat: "mp3", outputFormats: ["opus", "mp3"] });
    expect(set.mock.calls).toEqual([[["flac"]], [["opus", "mp3"]]]);
  });

  it("keep the applied format in Convert's store for when it opens, in the names it knows; nothing it does not know", () => {
    const store = new FlowStore();
    storeNamedPresetFormats(store, { outputFormat: "FLAC", outputFormats: ["FLAC"] });
    expect(store.get("outputFormats", [])).toEqual(["flac"]);
    for (const detail of [{ outputFormat: "wav", outputFormats: [] }, { outputFormat: "tiff" }, {}, null]) storeNamedPresetFormats(store, detail);
    expect(store.get("outputFormats", [])).toEqual(["flac"]);
    storeNamedPresetFormats(store, { outputFormat: "ogg" });
    expect(store.get("outputFormats", [])).toEqual(["ogg-opus"]);
  });
});

describe("audio operation presets", () => {
  it("refuse an encoding outside its values or a soundfont that is not installed, changing nothing", () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ outputEncodingByFormat: { mp3: { rateControl: "cbr", useDirectValue: true, qualityLevel: 6, directValue: 130 } } }, "Enter a valid bitrate or quality for each selected format."],
      [{ outputEncodingByFormat: { flac: { rateControl: "vbr", useDirectValue: true, qualityLevel: 6, directValue: 12.5 } } }, "Enter a valid bitrate or quality for each selected format."],
      [{ selectedSoundfontId: "missing-kit" }, "This preset needs a soundfont that is not installed."],
    ];
    for (const [extra, message] of cases) {
      const { flow, calls } = fakeFlow();
      const patch = vi.fn();
      expect(() => applyAudioPreset(flow, preset(extra), { applyConvertPatch: patch })).toThrow(message);
      expect(calls).toEqual([]);
      expect(patch).not.toHaveBeenCalled();
    }
  });

  it("load every setting, patch the shared defaults from the workflow and send the review back to the output step", () => {
    const { flow, calls } = fakeFlow();
    const patch = vi.fn();
    const onWorkflowApply = vi.fn();
    const workflow = { mode: "simple", dryRun: true, searchFormats: ["flac"], otherInputExtensions: [".xm"], convertWorkerCpuPercent: 5, defaultConflictPolicy: "ask" };
    const encodings = { mp3: { rateControl: "cbr", useDirectValue: true, qualityLevel: 6, directValue: 128 } };
    applyAudioPreset(flow, preset({ workflow, outputEncodingByFormat: encodings, selectedSoundfontId: "fluid" }), { applyConvertPatch: patch, onWorkflowApply });
    expect(Object.fromEntries(calls)).toMatchObject({ outputFormats: ["flac", "mp3"], encodings, soundfont: "fluid", search: ["flac"], other: [".xm"], step: "setup-output" });
    expect(patch).toHaveBeenCalledWith({ convertWorkerCpuPercent: 10 });
    expect(onWorkflowApply).toHaveBeenCalledWith("simple", true);

    const onSource = fakeFlow({ step: "setup-source" });
    applyAudioPreset(onSource.flow, preset(), { applyConvertPatch: patch });
    expect(onSource.calls.some(([name]) => name === "step")).toBe(false);
  });

  it("capture the shared defaults but never the save folder", () => {
    const { flow } = fakeFlow();
    const captured = captureAudioPreset(flow, { ...AUDIO_CONVERT_SETTINGS_DEFAULTS, defaultOutputDir: "/out" }, "advanced", false);
    expect(captured.workflow).toEqual({
      mode: "advanced", dryRun: false, searchFormats: ["mp3", "wav"], otherInputExtensions: [], dedupeInputs: true, defaultConflictPolicy: "prompt",
      defaultSelfConvertPolicy: "prompt", convertWorkerCpuPercent: 100, savePlayableValidationFailures: true, skipJunkDirectories: true,
    });
  });
});

describe("audio presets over the shared convert flow", () => {
  it("check first, then load, patch the shared defaults, drop parked encodings and leave the review", () => {
    const applyPreset = vi.fn();
    const setStep = vi.fn();
    const flow = { presetSettings: preset(), applyPreset, step: "review", setStep, isPreparingBatch: false, isStartingRun: false };
    const patch = vi.fn();
    const clearOverrides = vi.fn();
    expect(() => applySharedAudioPreset(flow, preset({ selectedSoundfontId: "kit" }), { installedSoundfontIds: [], applyConvertPatch: patch, clearOverrides })).toThrow(
      "This preset needs a soundfont that is not installed.",
    );
    expect(applyPreset).not.toHaveBeenCalled();

    const next = preset({ workflow: { mode: "advanced", dryRun: false, searchFormats: [], otherInputExtensions: [], skipJunkDirectories: false } });
    applySharedAudioPreset(flow, next, { installedSoundfontIds: [], applyConvertPatch: patch, clearOverrides });
    expect(applyPreset).toHaveBeenCalledWith(next);
    expect(patch).toHaveBeenCalledWith({ skipJunkDirectories: false });
    expect(clearOverrides).toHaveBeenCalled();
    expect(setStep).toHaveBeenCalledWith("setup-output");
  });
});
