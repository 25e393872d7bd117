// French texts of the pictures module.
export default {
  "nav.optimizeForWeb": "Optimiser pour le web",
  "nav.iconMaker": "Créateur d'icônes",
  "module.pictures": "Image",
  "launcher.pictures.summary": "Convertir et préparer des images.",
  "launcher.pictures.benefit": "Changez de format, redimensionnez et recadrez des images, créez des icônes et obtenez exactement les dimensions et les fichiers voulus.",
  "launcher.pictures.proof0": "Redimensionner et recadrer",
  "launcher.pictures.proof1": "Création d'icônes",
  "launcher.pictures.proof2": "Conversion de formats",
  "launcher.pictures.proof3": "Réglages d'image",
} as const satisfies Record<string, string>;
