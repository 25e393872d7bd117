// Pairing an AI assistant with this computer: the pairing code, the review of the requesting client,
// approval, and disconnect.
import { useState } from "react";
import { useAiConnection, type AiConnectionStatus } from "../../automation/ai-connection-provider";
import type { AiPairingReview } from "../../automation/ai-connection-api";
import { Button } from "../../kit/button";
import { Input } from "../../kit/input";
import { SettingsSectionCard } from "../../kit/page-components";
import { errorText } from "../../host/core";
import { detectPlatform } from "../../services/errors";
import type { TranslationKey } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";

const PAIRING_CODE = /^[0-9a-f]{64}$/;
const PAIRING_CODE_LENGTH = 64;

/** What the field says under a typed code: how far along it is, or what does not belong in it. */
export function pairingCodeHint(code: string): { key: TranslationKey; n?: number } {
  if (/[^0-9a-f]/.test(code)) return { key: "ai.card.codeWrongCharacters" };
  if (code.length === PAIRING_CODE_LENGTH) return { key: "ai.card.codeComplete" };
  return { key: "ai.card.codeCount", n: code.length };
}

/** A failure in the user's words: the connection service out of reach is not a wrong pairing code. */
export function aiCardFailureKey(error: unknown): TranslationKey {
  const text = errorText(error);
  if (text.includes("AI_SERVICE_NOT_CONFIGURED")) return "ai.card.serviceNotConfigured";
  if (["AI_CONNECTION_UNAVAILABLE", "AI_RESPONSE_TOO_LARGE", "AI_RESPONSE_INVALID"].some((code) => text.includes(code))) return "ai.card.serviceUnreachable";
  return "ai.card.failed";
}

const STATUS_KEYS: Record<AiConnectionStatus, TranslationKey> = {
  Disconnected: "ai.status.disconnected",
  "Connection unavailable": "ai.status.unavailable",
  "Connected. Vorn is ready for reviewed requests.": "ai.status.connected",
  "Connection expired. Connect again from your AI assistant.": "ai.status.expired",
  "Connection interrupted. Requests are not replayed.": "ai.status.interrupted",
  "Stopped locally. Cloud revocation could not be confirmed.": "ai.status.stoppedLocally",
};

export function AiConnectionSettingsCard() {
  const t = useT();
  const connection = useAiConnection();
  const [code, setCode] = useState("");
  const [pairing, setPairing] = useState<AiPairingReview | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!connection) return null;
  const { info, status } = connection;

  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(t(aiCardFailureKey(e)));
    } finally {
      setBusy(false);
    }
  };
  // Approve and cancel both end the pairing review: the code and the review go.
  const thenClear = async (work: () => Promise<void>) => {
    await work();
    setPairing(null);
    setCode("");
  };
  const statusLine = (
    <p role="status" aria-live="polite" className="text-sm text-muted-foreground">
      {t(STATUS_KEYS[status])}
    </p>
  );

  let body;
  if (!info.configured) {
    body = <p className="text-sm">{t("ai.card.notConfigured")}</p>;
  } else if (info.connected) {
    body = (
      <>
        {statusLine}
        <p className="text-sm">{t("ai.card.connectedReview")}</p>
        <p className="text-sm">{t("ai.card.connectedDisconnect")}</p>
        <div>
          <Button variant="outline" disabled={busy} onClick={() => void act(connection.disconnect)}>
            {t("ai.card.disconnect")}
          </Button>
        </div>
      </>
    );
  } else if (pairing) {
    const expired = pairing.expires <= Date.now();
    body = (
      <>
        <p className="text-sm">
          {t("ai.card.requestingClient")}
          <strong>{pairing.client}</strong>
        </p>
        <p className="text-sm [overflow-wrap:anywhere]">
          {t("ai.card.returnsTo")}
          <strong>{pairing.callback}</strong>
        </p>
        <p className="text-sm">{t("ai.card.approveNote")}</p>
        <div className="flex flex-wrap gap-2">
          <Button
            disabled={busy || expired}
            onClick={() => void act(() => thenClear(connection.approve))}
          >
            {t("ai.card.approve")}
          </Button>
          <Button
            variant="ghost"
            disabled={busy}
            onClick={() => void act(() => thenClear(connection.disconnect))}
          >
            {t("ai.card.cancelSetup")}
          </Button>
        </div>
      </>
    );
  } else {
    const hint = pairingCodeHint(code);
    body = (
      <>
        <p className="text-sm">{t("ai.card.pairIntro")}</p>
        <ol className="list-decimal ps-6 text-sm flex flex-col gap-1">
          <li>
            <strong>{t("ai.card.claudeLabel")}</strong>
            {t("ai.card.claudeStep")}
          </li>
          <li>
            <strong>{t("ai.card.codexLabel")}</strong>
            {t("ai.card.codexStep")}
          </li>
          <li>{t("ai.card.codeStep")}</li>
        </ol>
        {info.connectorUrl ? (
          <label className="flex flex-col gap-1 text-sm">
            {t("ai.card.connectorAddress")}
            <Input id="vorn-ai-connector-url" readOnly value={info.connectorUrl} onFocus={(e) => e.currentTarget.select()} />
          </label>
        ) : null}
        <label className="flex flex-col gap-1 text-sm">
          {t("ai.card.pairingCode")}
          <Input
            id="vorn-ai-pairing"
            autoComplete="off"
            spellCheck={false}
            aria-describedby="vorn-ai-pairing-hint"
            aria-invalid={hint.key === "ai.card.codeWrongCharacters" ? true : undefined}
            value={code}
            onChange={(e) => setCode(e.currentTarget.value.replace(/\s+/g, ""))}
          />
        </label>
        <p id="vorn-ai-pairing-hint" className="text-xs text-muted-foreground">
          {t(hint.key, { n: hint.n ?? 0 })}
        </p>
        <div>
          <Button disabled={busy || !PAIRING_CODE.test(code)} onClick={() => void act(async () => setPairing(await connection.review(code)))}>
            {t("ai.card.review")}
          </Button>
        </div>
        {statusLine}
      </>
    );
  }

  return (
    <SettingsSectionCard title={t("ai.card.title")} description={t(detectPlatform().isLinux ? "ai.card.descriptionLinux" : "ai.card.description")}>
      <div className="flex flex-col gap-3">
        <p className="text-sm text-muted-foreground">{t("ai.card.modulesNote")}</p>
        <p className="text-sm text-muted-foreground">{t("ai.card.privacyNote")}</p>
        {body}
        {error ? (
          <p role="alert" className="text-sm text-destructive-foreground">
            {error}
          </p>
        ) : null}
      </div>
    </SettingsSectionCard>
  );
}
