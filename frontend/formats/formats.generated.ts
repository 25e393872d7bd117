// Generated from config/formats.json at build time (tools/scripts/gen_formats.cmake); edit that file, not this one.

export const FORMAT_MODULES = ["audio", "pictures", "video"] as const;
export type FormatModule = (typeof FORMAT_MODULES)[number];

/** The shipped convert outputs, in the order of the Explorer's menu. */
export const SHIPPED_CONVERT_OUTPUTS = [
  { module: "audio", kind: "audio-format", id: "ogg-vorbis", title: "OGG Vorbis" },
  { module: "audio", kind: "audio-format", id: "mp3", title: "MP3" },
  { module: "audio", kind: "audio-format", id: "flac", title: "FLAC" },
  { module: "audio", kind: "audio-format", id: "opus", title: "Opus" },
  { module: "audio", kind: "audio-format", id: "m4a-aac", title: "M4A / AAC" },
  { module: "audio", kind: "audio-format", id: "wav", title: "WAV" },
  { module: "audio", kind: "audio-format", id: "aiff", title: "AIFF" },
  { module: "audio", kind: "audio-format", id: "m4a-alac", title: "M4A / ALAC (Lossless)" },
  { module: "audio", kind: "audio-format", id: "ogg-opus", title: "OGG Opus" },
  { module: "audio", kind: "audio-format", id: "wma", title: "WMA" },
  { module: "audio", kind: "audio-format", id: "ac3", title: "AC3" },
  { module: "audio", kind: "audio-format", id: "mp2", title: "MP2" },
  { module: "pictures", kind: "image-format", id: "jpeg", title: "JPEG" },
  { module: "pictures", kind: "image-format", id: "png", title: "PNG" },
  { module: "pictures", kind: "image-format", id: "webp", title: "WebP" },
  { module: "pictures", kind: "image-format", id: "avif", title: "AVIF" },
  { module: "pictures", kind: "image-format", id: "heic", title: "HEIC/HEIF" },
  { module: "pictures", kind: "image-format", id: "jxl", title: "JPEG XL" },
  { module: "pictures", kind: "image-format", id: "gif", title: "GIF" },
  { module: "pictures", kind: "image-format", id: "bmp", title: "BMP" },
  { module: "pictures", kind: "image-format", id: "tiff", title: "TIFF" },
  { module: "pictures", kind: "image-format", id: "tga", title: "TGA" },
  { module: "pictures", kind: "image-format", id: "ppm", title: "PPM" },
  { module: "pictures", kind: "image-format", id: "exr", title: "OpenEXR" },
  { module: "pictures", kind: "image-format", id: "hdr", title: "HDR" },
  { module: "pictures", kind: "image-format", id: "dds", title: "DDS" },
  { module: "video", kind: "video-container", id: "mp4", title: "MP4" },
  { module: "video", kind: "video-container", id: "mkv", title: "MKV" },
  { module: "video", kind: "video-container", id: "webm", title: "WebM" },
  { module: "video", kind: "video-container", id: "mov", title: "MOV" },
  { module: "video", kind: "video-container", id: "avi", title: "AVI" },
  { module: "video", kind: "video-container", id: "flv", title: "FLV" },
  { module: "video", kind: "video-container", id: "ts", title: "TS" },
  { module: "video", kind: "video-container", id: "3gp", title: "3GP" },
  { module: "video", kind: "video-container", id: "wmv", title: "WMV" },
  { module: "video", kind: "video-container", id: "ogv", title: "OGV" },
  { module: "video", kind: "video-container", id: "gif", title: "GIF (animated)" },
  { module: "video", kind: "video-container", id: "webp", title: "WebP (animated)" },
] as const;

/** The file extensions each module takes in, lower case without the dot. */
export const MODULE_EXTENSIONS = {
  audio: ["wav", "aiff", "aif", "flac", "mp3", "m4a", "m4b", "aac", "alac", "ogg", "oga", "opus", "wma", "asf", "midi", "mid", "ape", "wv", "tta", "amr", "au", "snd", "caf", "ac3", "mp2", "ra", "rm", "mpc", "spx", "wave", "aifc", "mka"],
  pictures: ["jpg", "jpeg", "jpe", "jfif", "png", "webp", "avif", "heic", "heif", "jxl", "gif", "bmp", "dib", "tif", "tiff", "tga", "targa", "ppm", "pgm", "pbm", "exr", "hdr", "dds", "psd", "svg", "cr2", "cr3", "nef", "arw", "sr2", "dng", "orf", "rw2", "pef", "raf"],
  video: ["mp4", "m4v", "mkv", "mka", "webm", "mov", "qt", "avi", "flv", "ts", "m2ts", "mts", "3gp", "3g2", "wmv", "asf", "ogv"],
} as const;

/** The file extensions read as each format of a module: its inputs, or its own extension when it lists none. */
export const MODULE_FORMAT_INPUTS: Readonly<Record<FormatModule, Readonly<Record<string, readonly string[]>>>> = {
  audio: {
    "wav": ["wav"],
    "flac": ["flac"],
    "aiff": ["aiff"],
    "mp3": ["mp3"],
    "m4a-aac": ["m4a"],
    "m4a-alac": ["m4a"],
    "ogg-vorbis": ["ogg"],
    "ogg-opus": ["ogg"],
    "opus": ["opus"],
    "wma": ["wma"],
    "ac3": ["ac3"],
    "mp2": ["mp2"],
  },
  pictures: {
    "jpeg": ["jpg", "jpeg", "jpe", "jfif"],
    "png": ["png"],
    "webp": ["webp"],
    "avif": ["avif"],
    "heic": ["heic", "heif"],
    "jxl": ["jxl"],
    "gif": ["gif"],
    "bmp": ["bmp", "dib"],
    "tiff": ["tif", "tiff"],
    "tga": ["tga", "targa"],
    "ppm": ["ppm", "pgm", "pbm"],
    "exr": ["exr"],
    "hdr": ["hdr"],
    "dds": ["dds"],
    "psd": ["psd"],
    "svg": ["svg"],
  },
  video: {
    "mp4": ["mp4", "m4v"],
    "mkv": ["mkv", "mka"],
    "webm": ["webm"],
    "mov": ["mov", "qt"],
    "avi": ["avi"],
    "flv": ["flv"],
    "ts": ["ts", "m2ts", "mts"],
    "3gp": ["3gp", "3g2"],
    "wmv": ["wmv", "asf"],
    "ogv": ["ogv"],
    "gif": ["gif"],
    "webp": ["webp"],
  },
};
/** The word the AI connection and the catalog use for each module's media. */
export const MODULE_MEDIA_TYPES = {
  audio: "audio",
  pictures: "image",
  video: "video",
} as const;
/** The word for one of each module's files in the page's sentences ("No supported picture files"). */
export const MODULE_FILE_NOUNS: Readonly<Record<FormatModule, string>> = {
  audio: "audio",
  pictures: "picture",
  video: "video",
};
/** The extensions another module takes too that a file manager's Convert to gives to each module alone. */
export const MODULE_EXPLORER_CLAIMS: Readonly<Record<FormatModule, readonly string[]>> = {
  audio: ["aac", "m4a", "alac"],
  pictures: ["gif", "webp"],
  video: ["mka", "m4v"],
};
/** The engine program of each module. */
export const MODULE_ENGINES = {
  audio: "vorn-audio-sidecar",
  pictures: "vorn-picture-sidecar",
  video: "vorn-video-sidecar",
} as const;

export const AUDIO_OUTPUT_FORMATS = ["wav", "flac", "aiff", "mp3", "m4a-aac", "m4a-alac", "ogg-vorbis", "ogg-opus", "opus", "wma", "ac3", "mp2"] as const;
export type AudioOutputFormat = (typeof AUDIO_OUTPUT_FORMATS)[number];
export const AUDIO_OUTPUT_FORMAT_LABELS: Readonly<Record<AudioOutputFormat, string>> = {
  "wav": "WAV",
  "flac": "FLAC",
  "aiff": "AIFF",
  "mp3": "MP3",
  "m4a-aac": "M4A / AAC",
  "m4a-alac": "M4A / ALAC (Lossless)",
  "ogg-vorbis": "OGG Vorbis",
  "ogg-opus": "OGG Opus",
  "opus": "Opus",
  "wma": "WMA",
  "ac3": "AC3",
  "mp2": "MP2",
};
export const AUDIO_OUTPUT_EXTENSIONS: Readonly<Record<AudioOutputFormat, string>> = {
  "wav": "wav",
  "flac": "flac",
  "aiff": "aiff",
  "mp3": "mp3",
  "m4a-aac": "m4a",
  "m4a-alac": "m4a",
  "ogg-vorbis": "ogg",
  "ogg-opus": "ogg",
  "opus": "opus",
  "wma": "wma",
  "ac3": "ac3",
  "mp2": "mp2",
};

export const PICTURE_FORMATS = ["jpeg", "png", "webp", "avif", "heic", "jxl", "gif", "bmp", "tiff", "tga", "ppm", "exr", "hdr", "dds", "psd", "svg"] as const;
export type PictureFormat = (typeof PICTURE_FORMATS)[number];
export const PICTURE_FORMAT_LABELS: Readonly<Record<PictureFormat, string>> = {
  "jpeg": "JPEG",
  "png": "PNG",
  "webp": "WebP",
  "avif": "AVIF",
  "heic": "HEIC/HEIF",
  "jxl": "JPEG XL",
  "gif": "GIF",
  "bmp": "BMP",
  "tiff": "TIFF",
  "tga": "TGA",
  "ppm": "PPM",
  "exr": "OpenEXR",
  "hdr": "HDR",
  "dds": "DDS",
  "psd": "PSD",
  "svg": "SVG",
};
export const PICTURE_FORMAT_EXTENSIONS: Readonly<Record<PictureFormat, string>> = {
  "jpeg": "jpg",
  "png": "png",
  "webp": "webp",
  "avif": "avif",
  "heic": "heic",
  "jxl": "jxl",
  "gif": "gif",
  "bmp": "bmp",
  "tiff": "tiff",
  "tga": "tga",
  "ppm": "ppm",
  "exr": "exr",
  "hdr": "hdr",
  "dds": "dds",
  "psd": "psd",
  "svg": "svg",
};

export const VIDEO_CONTAINERS = ["mp4", "mkv", "webm", "mov", "avi", "flv", "ts", "3gp", "wmv", "ogv", "gif", "webp"] as const;
export type VideoContainer = (typeof VIDEO_CONTAINERS)[number];
export const VIDEO_CONTAINER_LABELS: Readonly<Record<VideoContainer, string>> = {
  "mp4": "MP4",
  "mkv": "MKV",
  "webm": "WebM",
  "mov": "MOV",
  "avi": "AVI",
  "flv": "FLV",
  "ts": "TS",
  "3gp": "3GP",
  "wmv": "WMV",
  "ogv": "OGV",
  "gif": "GIF",
  "webp": "WebP",
};
export const VIDEO_CONTAINER_EXTENSIONS: Readonly<Record<VideoContainer, string>> = {
  "mp4": "mp4",
  "mkv": "mkv",
  "webm": "webm",
  "mov": "mov",
  "avi": "avi",
  "flv": "flv",
  "ts": "ts",
  "3gp": "3gp",
  "wmv": "wmv",
  "ogv": "ogv",
  "gif": "gif",
  "webp": "webp",
};

export const AUDIO_INPUT_GROUPS = ["wav", "aiff", "flac", "mp3", "m4a", "ogg", "wma", "midi", "other"] as const;
export type AudioInputGroup = (typeof AUDIO_INPUT_GROUPS)[number];
export const AUDIO_INPUT_GROUP_LABELS: Readonly<Record<AudioInputGroup, string>> = {
  "wav": "WAV",
  "aiff": "AIFF",
  "flac": "FLAC",
  "mp3": "MP3",
  "m4a": "M4A / AAC / ALAC",
  "ogg": "OGG / Opus",
  "wma": "WMA",
  "midi": "MIDI",
  "other": "Additional audio formats",
};
export const AUDIO_INPUT_GROUP_EXTENSIONS: Readonly<Record<AudioInputGroup, readonly string[]>> = {
  "wav": [".wav", ".wave"],
  "aiff": [".aiff", ".aif", ".aifc"],
  "flac": [".flac"],
  "mp3": [".mp3"],
  "m4a": [".m4a", ".m4b", ".aac", ".alac"],
  "ogg": [".ogg", ".oga", ".opus"],
  "wma": [".wma", ".asf"],
  "midi": [".midi", ".mid"],
  "other": [".aac", ".ape", ".wv", ".tta", ".amr", ".au", ".snd", ".caf", ".ac3", ".mp2", ".mka", ".ra", ".rm", ".mpc", ".spx"],
};

export const PICTURE_RAW_FORMATS = ["cr2", "cr3", "nef", "arw", "sr2", "dng", "orf", "rw2", "pef", "raf"] as const;
export const PICTURE_OUTPUT_FORMATS = ["jpeg", "png", "webp", "avif", "tiff", "heic", "jxl", "bmp", "gif"] as const;
export const PICTURE_EXTENSION_FORMATS: Readonly<Record<string, string>> = {
  "jpg": "jpeg",
  "jpeg": "jpeg",
  "jpe": "jpeg",
  "jfif": "jpeg",
  "png": "png",
  "webp": "webp",
  "avif": "avif",
  "heic": "heic",
  "heif": "heic",
  "jxl": "jxl",
  "gif": "gif",
  "bmp": "bmp",
  "dib": "bmp",
  "tif": "tiff",
  "tiff": "tiff",
  "tga": "tga",
  "targa": "tga",
  "ppm": "ppm",
  "pgm": "ppm",
  "pbm": "ppm",
  "exr": "exr",
  "hdr": "hdr",
  "dds": "dds",
  "psd": "psd",
  "svg": "svg",
  "cr2": "cr2",
  "cr3": "cr3",
  "nef": "nef",
  "arw": "arw",
  "sr2": "sr2",
  "dng": "dng",
  "orf": "orf",
  "rw2": "rw2",
  "pef": "pef",
  "raf": "raf",
};

export const VIDEO_EXTENSIONS = ["mp4", "m4v", "mkv", "mka", "webm", "mov", "qt", "avi", "flv", "ts", "m2ts", "mts", "3gp", "3g2", "wmv", "asf", "ogv"] as const;
export const VIDEO_INPUT_FORMATS: Readonly<Record<string, readonly string[]>> = {
  "mp4": [".mp4", ".m4v"],
  "mkv": [".mkv", ".mka"],
  "webm": [".webm"],
  "mov": [".mov", ".qt"],
  "avi": [".avi"],
  "flv": [".flv"],
  "ts": [".ts", ".m2ts", ".mts"],
  "3gp": [".3gp", ".3g2"],
  "wmv": [".wmv", ".asf"],
  "ogv": [".ogv"],
};
export const VIDEO_CODECS = ["h264", "hevc", "av1", "vp9", "vp8", "prores", "dnxhr", "mpeg2", "mjpeg", "ffv1", "theora", "h263", "gif"] as const;
export type VideoCodec = (typeof VIDEO_CODECS)[number];
export const VIDEO_CODEC_LABELS: Readonly<Record<VideoCodec, string>> = {
  "h264": "H.264",
  "hevc": "H.265",
  "av1": "AV1",
  "vp9": "VP9",
  "vp8": "VP8",
  "prores": "ProRes",
  "dnxhr": "DNxHR",
  "mpeg2": "MPEG-2",
  "mjpeg": "MJPEG",
  "ffv1": "FFV1",
  "theora": "Theora",
  "h263": "H.263",
  "gif": "GIF",
};
/** The codecs each container may carry; the first is the container's fallback. */
export const VIDEO_CONTAINER_CODECS: Readonly<Record<VideoContainer, readonly VideoCodec[]>> = {
  "mp4": ["h264", "hevc", "av1", "mpeg2", "mjpeg"],
  "mkv": ["h264", "hevc", "av1", "vp9", "vp8", "prores", "dnxhr", "mpeg2", "mjpeg", "ffv1", "theora", "h263"],
  "webm": ["av1", "vp9", "vp8"],
  "mov": ["h264", "hevc", "av1", "prores", "dnxhr", "mpeg2", "mjpeg"],
  "avi": ["h264", "hevc", "mpeg2", "mjpeg", "ffv1", "h263"],
  "flv": ["h264"],
  "ts": ["h264", "hevc", "av1", "mpeg2"],
  "3gp": ["h264", "h263", "mjpeg"],
  "wmv": ["h264", "hevc"],
  "ogv": ["theora"],
  "gif": ["gif"],
  "webp": [],
};

export const PREVIEW_MEDIA_EXTENSIONS = {
  audio: ["mp3", "m4a", "aac", "alac", "ogg", "oga", "opus", "wav", "wave", "flac", "wma", "aiff", "aif", "mid", "midi"],
  video: ["mp4", "m4v", "mov", "webm", "mkv", "avi", "wmv", "flv", "mpg", "mpeg", "ts", "mts", "m2ts", "ogv"],
  image: ["jpg", "jpeg", "png", "gif", "webp", "avif", "apng", "bmp", "ico", "svg", "tif", "tiff", "heic", "heif", "raw", "cr2", "nef", "arw", "dng"],
} as const;
export const PREVIEW_FALLBACK_EXTENSION_LIST = ["aiff", "aif", "wma", "mid", "midi", "flac", "alac", "mkv", "avi", "wmv", "flv", "mpg", "mpeg", "ts", "mts", "m2ts", "heic", "heif", "tif", "tiff", "raw", "cr2", "nef", "arw", "dng"] as const;
/** Extensions other files share: media only when the file's first bytes say so (else often program text). */
export const CONTENT_JUDGED_EXTENSIONS = ["ts", "mts"] as const;
/** Preview extensions the media player leaves out. */
export const PREVIEW_NOT_IN_PLAYER = ["alac", "apng", "ico", "heif", "raw", "cr2", "nef", "arw", "dng"] as const;
