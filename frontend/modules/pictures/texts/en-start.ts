// English texts of the pictures module that are in place from the start: the names the sidebar, the
// launcher and the first-launch dialog show, and the texts of the code the page loads with its first
// screen (job labels, notifications). The others (texts/en.ts) come once the first screen is drawn.
export default {
  "nav.optimizeForWeb": "Optimize for Web",
  "nav.iconMaker": "Icon Maker",
  "module.pictures": "Picture",
  "launcher.pictures.summary": "Convert and prepare images.",
  "launcher.pictures.benefit": "Change formats, resize and crop images, create icons, and produce the exact dimensions and files you need.",
  "launcher.pictures.proof0": "Resize & crop",
  "launcher.pictures.proof1": "Icon creation",
  "launcher.pictures.proof2": "Format conversion",
  "launcher.pictures.proof3": "Image controls",
  "pictures.jobs.convertTitle": "Picture conversion",
} as const satisfies Record<string, string>;
