// Brazilian Portuguese texts of the video module.
export default {
  "nav.tools": "Ferramentas",
  "module.video": "Vídeo",
  "launcher.video.summary": "Converta e processe vídeo.",
  "launcher.video.benefit": "Mude formatos, codecs e qualidade, corte, extraia faixas e use a codificação por hardware quando disponível.",
  "launcher.video.proof0": "Cortar",
  "launcher.video.proof1": "Remux",
  "launcher.video.proof2": "Codificação por hardware",
  "launcher.video.proof3": "Controles de codec",
} as const satisfies Record<string, string>;
