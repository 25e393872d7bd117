// Spanish texts of the video module.
export default {
  "nav.tools": "Herramientas",
  "module.video": "Vídeo",
  "launcher.video.summary": "Convierte y procesa vídeo.",
  "launcher.video.benefit": "Cambia formatos, códecs y calidad, recorta, extrae pistas y usa la codificación por hardware cuando esté disponible.",
  "launcher.video.proof0": "Recortar",
  "launcher.video.proof1": "Remux",
  "launcher.video.proof2": "Codificación por hardware",
  "launcher.video.proof3": "Control de códecs",
} as const satisfies Record<string, string>;
