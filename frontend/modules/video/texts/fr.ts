// French texts of the video module.
export default {
  "nav.tools": "Outils",
  "module.video": "Vidéo",
  "launcher.video.summary": "Convertir et traiter la vidéo.",
  "launcher.video.benefit": "Changez de format, de codec et de qualité, découpez, extrayez des pistes et utilisez l'encodage matériel quand il est disponible.",
  "launcher.video.proof0": "Découpe",
  "launcher.video.proof1": "Remux",
  "launcher.video.proof2": "Encodage matériel",
  "launcher.video.proof3": "Réglages de codec",
} as const satisfies Record<string, string>;
