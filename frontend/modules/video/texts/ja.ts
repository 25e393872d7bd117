// Japanese texts of the video module.
export default {
  "nav.tools": "ツール",
  "module.video": "ビデオ",
  "launcher.video.summary": "ビデオの変換と処理。",
  "launcher.video.benefit": "フォーマット、コーデック、品質の変更、トリミング、ストリームの抽出に加え、利用できる場合はハードウェアエンコードも使えます。",
  "launcher.video.proof0": "トリミング",
  "launcher.video.proof1": "リマックス",
  "launcher.video.proof2": "ハードウェアエンコード",
  "launcher.video.proof3": "コーデックの調整",
} as const satisfies Record<string, string>;
