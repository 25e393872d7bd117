// Spanish texts of the pictures module.
export default {
  "nav.optimizeForWeb": "Optimizar para la web",
  "nav.iconMaker": "Creador de iconos",
  "module.pictures": "Imagen",
  "launcher.pictures.summary": "Convierte y prepara imágenes.",
  "launcher.pictures.benefit": "Cambia formatos, redimensiona y recorta imágenes, crea iconos y obtén exactamente las dimensiones y los archivos que necesitas.",
  "launcher.pictures.proof0": "Redimensionar y recortar",
  "launcher.pictures.proof1": "Creación de iconos",
  "launcher.pictures.proof2": "Conversión de formatos",
  "launcher.pictures.proof3": "Control de imagen",
} as const satisfies Record<string, string>;
