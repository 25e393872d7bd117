// English texts of the video module that are in place from the start: the names the sidebar, the
// launcher and the first-launch dialog show, and the texts of the code the page loads with its first
// screen (job labels, notifications). The others (texts/en.ts) come once the first screen is drawn.
export default {
  "nav.tools": "Tools",
  "module.video": "Video",
  "launcher.video.summary": "Convert and process video.",
  "launcher.video.benefit": "Change formats, codecs and quality, trim, extract streams, and use hardware encoding when available.",
  "launcher.video.proof0": "Trim",
  "launcher.video.proof1": "Remux",
  "launcher.video.proof2": "Hardware encoding",
  "launcher.video.proof3": "Codec controls",
  "video.jobs.convertTitle": "Video conversion",
} as const satisfies Record<string, string>;
