// Brazilian Portuguese texts of the pictures module.
export default {
  "nav.optimizeForWeb": "Otimizar para a web",
  "nav.iconMaker": "Criador de ícones",
  "module.pictures": "Imagem",
  "launcher.pictures.summary": "Converta e prepare imagens.",
  "launcher.pictures.benefit": "Mude formatos, redimensione e recorte imagens, crie ícones e produza exatamente as dimensões e os arquivos de que precisa.",
  "launcher.pictures.proof0": "Redimensionar e recortar",
  "launcher.pictures.proof1": "Criação de ícones",
  "launcher.pictures.proof2": "Conversão de formatos",
  "launcher.pictures.proof3": "Controles de imagem",
} as const satisfies Record<string, string>;
