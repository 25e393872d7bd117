// Malayalam texts of the pictures module.
export default {
  "nav.optimizeForWeb": "വെബിനായി ഒപ്റ്റിമൈസ് ചെയ്യുക",
  "nav.iconMaker": "ഐക്കൺ നിർമ്മാതാവ്",
  "module.pictures": "ചിത്രം",
  "launcher.pictures.summary": "ചിത്രങ്ങൾ പരിവർത്തനം ചെയ്യുക, തയ്യാറാക്കുക.",
  "launcher.pictures.benefit": "ഫോർമാറ്റുകൾ മാറ്റുക, ചിത്രങ്ങളുടെ വലുപ്പം മാറ്റുക, ക്രോപ്പ് ചെയ്യുക, ഐക്കണുകൾ നിർമ്മിക്കുക, നിങ്ങൾക്കാവശ്യമായ കൃത്യമായ അളവുകളും ഫയലുകളും ഉണ്ടാക്കുക.",
  "launcher.pictures.proof0": "വലുപ്പം മാറ്റലും ക്രോപ്പും",
  "launcher.pictures.proof1": "ഐക്കൺ നിർമ്മാണം",
  "launcher.pictures.proof2": "ഫോർമാറ്റ് പരിവർത്തനം",
  "launcher.pictures.proof3": "ചിത്ര നിയന്ത്രണങ്ങൾ",
} as const satisfies Record<string, string>;
