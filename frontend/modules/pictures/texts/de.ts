// German texts of the pictures module.
export default {
  "nav.optimizeForWeb": "Für das Web optimieren",
  "nav.iconMaker": "Icon-Ersteller",
  "module.pictures": "Bild",
  "launcher.pictures.summary": "Bilder konvertieren und vorbereiten.",
  "launcher.pictures.benefit": "Ändere Formate, skaliere und beschneide Bilder, erstelle Icons und erzeuge genau die Maße und Dateien, die du brauchst.",
  "launcher.pictures.proof0": "Skalieren & Beschneiden",
  "launcher.pictures.proof1": "Icon-Erstellung",
  "launcher.pictures.proof2": "Formatumwandlung",
  "launcher.pictures.proof3": "Bildregler",
} as const satisfies Record<string, string>;
