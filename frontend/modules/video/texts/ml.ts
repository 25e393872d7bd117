// Malayalam texts of the video module.
export default {
  "nav.tools": "ഉപകരണങ്ങൾ",
  "module.video": "വീഡിയോ",
  "launcher.video.summary": "വീഡിയോ പരിവർത്തനം ചെയ്യുക, പ്രോസസ്സ് ചെയ്യുക.",
  "launcher.video.benefit": "ഫോർമാറ്റുകളും കോഡെക്കുകളും ഗുണനിലവാരവും മാറ്റുക, ട്രിം ചെയ്യുക, സ്ട്രീമുകൾ വേർതിരിക്കുക, ലഭ്യമെങ്കിൽ ഹാർഡ്‌വെയർ എൻകോഡിംഗ് ഉപയോഗിക്കുക.",
  "launcher.video.proof0": "ട്രിം",
  "launcher.video.proof1": "റീമക്സ്",
  "launcher.video.proof2": "ഹാർഡ്‌വെയർ എൻകോഡിംഗ്",
  "launcher.video.proof3": "കോഡെക് നിയന്ത്രണങ്ങൾ",
} as const satisfies Record<string, string>;
