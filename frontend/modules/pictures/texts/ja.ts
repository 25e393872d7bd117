// Japanese texts of the pictures module.
export default {
  "nav.optimizeForWeb": "Web 向けに最適化",
  "nav.iconMaker": "アイコン作成",
  "module.pictures": "画像",
  "launcher.pictures.summary": "画像の変換と準備。",
  "launcher.pictures.benefit": "フォーマットの変更、画像のリサイズと切り抜き、アイコンの作成など、必要なサイズとファイルを正確に作れます。",
  "launcher.pictures.proof0": "リサイズと切り抜き",
  "launcher.pictures.proof1": "アイコン作成",
  "launcher.pictures.proof2": "フォーマット変換",
  "launcher.pictures.proof3": "画像の調整",
} as const satisfies Record<string, string>;
