// The Rip CD route: asks the audio engine whether it can rip here (and where the user's music folder
// is), then shows the rip page over the "audio.rip-cd" flow store, or a notice where it cannot.
import { useEffect, useState } from "react";
import { Alert, AlertDescription, AlertTitle } from "../../../kit/alert";
import { useAudioClient } from "../../../sidecar/audio-provider";
import { useFlowStore } from "../../flow-table";
import { useCdSettings } from "../settings/hooks";
import { DISCOGS_TOKEN, useAudioSecret } from "../settings/secrets";
import { useBatchRipFlow, useCdRipFlow } from "./rip-flow";
import { RipScreen } from "./rip-screen";

interface RipSupport { cd: boolean; musicFolder: string }

function useRipSupport(): RipSupport | null {
  const { client, isDesktop } = useAudioClient();
  const [support, setSupport] = useState<RipSupport | null>(isDesktop ? null : { cd: true, musicFolder: "" });
  useEffect(() => {
    if (!client || !isDesktop) return;
    let live = true;
    client.preflight({}).then(
      (report: { ripping?: { cd?: unknown; musicFolder?: unknown } }) => {
        if (live) setSupport({ cd: report?.ripping?.cd === true, musicFolder: typeof report?.ripping?.musicFolder === "string" ? report.ripping.musicFolder : "" });
      },
      () => live && setSupport({ cd: false, musicFolder: "" }),
    );
    return () => {
      live = false;
    };
  }, [client, isDesktop]);
  return support;
}

export function RipPage() {
  const { client, isDesktop } = useAudioClient();
  const store = useFlowStore("audio.rip-cd");
  const { settings } = useCdSettings();
  const token = useAudioSecret(DISCOGS_TOKEN).value;
  const support = useRipSupport();
  const env = { store, client, isDesktop, cdSettings: settings, discogsToken: token, musicFolder: support?.musicFolder ?? "" };
  const flow = useCdRipFlow(env);
  const batchFlow = useBatchRipFlow(env);
  if (support && !support.cd) {
    return (
      <div className="rip-page">
        <Alert variant="info">
          <AlertTitle>Ripping is not available here</AlertTitle>
          <AlertDescription>The audio engine on this computer cannot read CDs.</AlertDescription>
        </Alert>
      </div>
    );
  }
  return <RipScreen flow={flow} batchFlow={batchFlow} />;
}
