// English texts of the video module.
export default {
  "nav.tools": "Tools",
  "module.video": "Video",
  "launcher.video.summary": "Convert and process video.",
  "launcher.video.benefit": "Change formats, codecs and quality, trim, extract streams, and use hardware encoding when available.",
  "launcher.video.proof0": "Trim",
  "launcher.video.proof1": "Remux",
  "launcher.video.proof2": "Hardware encoding",
  "launcher.video.proof3": "Codec controls",
} as const satisfies Record<string, string>;
