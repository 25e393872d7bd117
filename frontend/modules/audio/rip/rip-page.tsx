// The Rip CD route: asks the audio engine whether it can rip here (and where the user's music folder
// is), then shows the rip page over the "audio.rip-cd" flow store, or a notice where it cannot.
import { useCallback, useEffect, useState } from "react";
import { Alert, AlertDescription } from "../../../kit/alert";
import { useT } from "../../../services/i18n-provider";
import { useAudioEngine } from "../audio-engine";
import { useFlowStore } from "../../../flows/flow-store";
import { useCdSettings } from "../settings/hooks";
import { DISCOGS_TOKEN, useAudioSecret } from "../settings/secrets";
import type { MetadataEditorFlow } from "../metadata/use-metadata-flow";
import { useBatchRipFlow, useCdRipFlow, type BatchRipFlow } from "./rip-flow";
import { RipScreen } from "./rip-screen";

interface RipSupport { cd: boolean; musicFolder: string }

function useRipSupport(): RipSupport | null {
  const { client, isDesktop } = useAudioEngine();
  const [support, setSupport] = useState<RipSupport | null>(isDesktop ? null : { cd: true, musicFolder: "" });
  useEffect(() => {
    if (!client || !isDesktop) return;
    let live = true;
    client.preflight({}).then(
      (report) => {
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

/** What the Rip CD page shows where discs cannot be ripped. */
export function RipUnavailableNotice() {
  const t = useT();
  return (
    <div className="rip-page">
      <h1 className="text-xl font-semibold">{t("audio.rip.windowsOnlyTitle")}</h1>
      <Alert variant="info">
        <AlertDescription>{t("audio.rip.windowsOnlyText")}</AlertDescription>
      </Alert>
    </div>
  );
}

/**
 * Opens an Auto-rip album in the tag editor: loads its files there, takes it off the review queue, and
 * shows the editor. An album whose files could not be loaded stays queued; the editor shows why.
 */
export async function sendToMetadataEditor(files: string[], id: string, to: { metadata: Pick<MetadataEditorFlow, "loadFromFiles">; batch: Pick<BatchRipFlow, "dismissUnmatched">; navigate: (path: string) => void }) {
  const loaded = await to.metadata.loadFromFiles(files);
  if (loaded) await to.batch.dismissUnmatched(id);
  to.navigate("/audio/metadata");
}

export function RipPage({ metadataFlow, navigate }: { metadataFlow?: MetadataEditorFlow; navigate?: (path: string) => void }) {
  const { client, isDesktop } = useAudioEngine();
  const store = useFlowStore("audio.rip-cd");
  const { settings } = useCdSettings();
  const token = useAudioSecret(DISCOGS_TOKEN).value;
  const support = useRipSupport();
  const env = { store, client, isDesktop, cdSettings: settings, discogsToken: token, musicFolder: support?.musicFolder ?? "" };
  const flow = useCdRipFlow(env);
  const batchFlow = useBatchRipFlow(env);
  const { dismissUnmatched } = batchFlow;
  const send = useCallback(
    (files: string[], id: string) => metadataFlow && navigate && void sendToMetadataEditor(files, id, { metadata: metadataFlow, batch: { dismissUnmatched }, navigate }),
    [metadataFlow, navigate, dismissUnmatched],
  );
  if (support && !support.cd) return <RipUnavailableNotice />;
  return <RipScreen flow={flow} batchFlow={batchFlow} onSendToMetadataEditor={metadataFlow && navigate ? send : undefined} />;
}
