// German texts of the video module.
export default {
  "nav.tools": "Werkzeuge",
  "module.video": "Video",
  "launcher.video.summary": "Video konvertieren und verarbeiten.",
  "launcher.video.benefit": "Ändere Formate, Codecs und Qualität, schneide zu, extrahiere Spuren und nutze Hardwarekodierung, wenn verfügbar.",
  "launcher.video.proof0": "Zuschneiden",
  "launcher.video.proof1": "Remux",
  "launcher.video.proof2": "Hardwarekodierung",
  "launcher.video.proof3": "Codec-Regler",
} as const satisfies Record<string, string>;
