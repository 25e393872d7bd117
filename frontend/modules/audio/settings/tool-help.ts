// What the background-tools card says about each tool the audio engine reports, and the engine's
// report itself.
import { fluidSynthInstallHint } from "../../../preview/preview-guidance";
import { isWindowsKind } from "../../../services/errors";
import { translateEn, type TranslationKey, type Translator } from "../../../services/i18n";

export interface ToolBinary {
  name: string;
  present: boolean;
  required: boolean;
  path?: string;
  version?: string;
  error?: string;
}

export interface PreflightReport {
  platform: string;
  arch: string;
  binaries: ToolBinary[];
}

export interface ToolLink {
  label: string;
  url: string;
}

export interface ToolHelp {
  installTool: string;
  expected: string;
  links: ToolLink[];
  note?: string;
}

const FFMPEG_BUILDS: ToolLink = { label: "Open FFmpeg builds", url: "https://www.gyan.dev/ffmpeg/builds/" };

export const TOOL_INSTALL_HELP: Readonly<Record<string, ToolHelp>> = {
  ffmpeg: {
    installTool: "ffmpeg",
    expected: "Download the FFmpeg release essentials ZIP; the app imports ffmpeg.exe and ffprobe.exe from it.",
    links: [FFMPEG_BUILDS],
  },
  ffprobe: { installTool: "ffmpeg", expected: "ffprobe is included in the same FFmpeg release essentials ZIP.", links: [FFMPEG_BUILDS] },
  fluidsynth: {
    installTool: "fluidsynth",
    expected:
      "Press Download & install to fetch the official FluidSynth Windows zip (~5 MB) from GitHub Releases. The app unpacks fluidsynth.exe and its DLLs into the tool folder.",
    links: [],
    note: "Required for MIDI preview and conversion. Import from Downloads still works if you already have a release zip.",
  },
  cdda2wav: {
    installTool: "cdda2wav",
    expected: "Download the cdrtools Windows archive; also download the cygwin1.dll archive from the runtime page.",
    links: [
      { label: "Open cdrtools binaries", url: "https://sourceforge.net/projects/cdrtools/files/" },
      { label: "Open cygwin runtime", url: "https://cygwin.com/install.html" },
    ],
    note: "RAR imports use 7-Zip if the files are not already extracted in Downloads.",
  },
  fpcalc: {
    installTool: "fpcalc",
    expected: "Download the Chromaprint/fpcalc package; the app imports fpcalc.exe.",
    links: [{ label: "Open Chromaprint downloads", url: "https://acoustid.org/chromaprint" }],
  },
  soundfont: {
    installTool: "soundfont",
    expected:
      "Press Download & install to fetch FluidR3_GM.sf2 (~140 MB, MIT) from GitHub Releases into your personal soundfonts folder. No browser required.",
    links: [],
    note: "Required to convert or preview MIDI files. You can still drop any .sf2 into the soundfonts folder by hand.",
  },
  makemkvcon: {
    installTool: "makemkvcon",
    expected: "Download the MakeMKV Windows installer (Setup_MakeMKV_*.exe). The app extracts makemkvcon64.exe and its DLLs for DVD ripping.",
    links: [{ label: "Open MakeMKV download", url: "https://www.makemkv.com/download/" }],
    note: "Requires 7-Zip to unpack the installer from Downloads.",
  },
};

/** The Linux package that brings each tool the system's package manager installs (Debian names). */
const LINUX_PACKAGES: Readonly<Record<string, string>> = { ffmpeg: "ffmpeg", ffprobe: "ffmpeg", cdda2wav: "icedax", fpcalc: "libchromaprint-tools" };
const LINUX_NOTES: Readonly<Record<string, TranslationKey>> = { ffprobe: "audio.toolHelp.ffprobeNote", cdda2wav: "audio.toolHelp.cdNote", fpcalc: "audio.toolHelp.fpcalcNote" };

/**
 * A tool's help on the given platform. On Linux every tool but the soundfont and MakeMKV comes from the
 * system's packages, and the help names the package; on Windows the app imports the downloads.
 */
export function toolInstallHelp(tool: string, platform: string, t: Translator = translateEn): ToolHelp | undefined {
  if (tool === "fluidsynth" && !isWindowsKind(platform)) {
    return {
      installTool: "fluidsynth",
      expected: `${fluidSynthInstallHint(platform, t)}. ${t("audio.toolHelp.foundAutomatically")}`,
      links: [],
      note: t("audio.toolHelp.fluidsynthNote"),
    };
  }
  if (platform === "linux" && LINUX_PACKAGES[tool]) {
    const note = LINUX_NOTES[tool];
    return {
      installTool: TOOL_INSTALL_HELP[tool]?.installTool ?? tool,
      expected: `${t("audio.toolHelp.linuxPackage", { package: LINUX_PACKAGES[tool] })} ${t("audio.toolHelp.foundAutomatically")}`,
      links: [],
      ...(note ? { note: t(note) } : {}),
    };
  }
  if (platform === "linux" && tool === "makemkvcon") {
    return { installTool: tool, expected: t("audio.toolHelp.linuxMakemkv"), links: [{ label: t("audio.toolHelp.openMakemkv"), url: "https://www.makemkv.com/download/" }] };
  }
  if (tool === "soundfont") return { installTool: tool, expected: t("audio.toolHelp.soundfont"), links: [], note: t("audio.toolHelp.soundfontNote") };
  return TOOL_INSTALL_HELP[tool];
}

/** Whether the synthesiser can be downloaded by the app (Windows builds only). */
export const canAutoInstallFluidsynth = (platform: string) => isWindowsKind(platform);

/** The report as the engine answered it, with malformed entries left out. */
export function readPreflightReport(value: unknown): PreflightReport {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const binaries = (Array.isArray(v.binaries) ? v.binaries : []).flatMap((b): ToolBinary[] => {
    if (typeof b !== "object" || b === null || typeof (b as ToolBinary).name !== "string") return [];
    const e = b as Record<string, unknown>;
    const text = (x: unknown) => (typeof x === "string" && x !== "" ? x : undefined);
    return [{ name: e.name as string, present: e.present === true, required: e.required === true, path: text(e.path), version: text(e.version), error: text(e.error) }];
  });
  return { platform: typeof v.platform === "string" ? v.platform : "", arch: typeof v.arch === "string" ? v.arch : "", binaries };
}
