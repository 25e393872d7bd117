// The settings page's updates card: checks on demand and installs an offered release.
import { useState } from "react";
import { Button } from "../../kit/button";
import { useT } from "../../services/i18n-provider";
import { SettingsSectionCard } from "../../kit/page-components";
import { publishNotification } from "../../services/notifications";
import { checkForUpdate, installFailureMessage, type AvailableUpdate } from "../updates";

export function UpdatesSettingsCard() {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [offer, setOffer] = useState<AvailableUpdate | null>(null);

  const check = async () => {
    setBusy(true);
    setStatus(null);
    setOffer(null);
    try {
      const result = await checkForUpdate();
      switch (result.status) {
        case "unavailable":
          setStatus(t("updates.unavailable"));
          break;
        case "channel_unpublished":
          setStatus(t("updates.unpublished"));
          break;
        case "up_to_date":
          setStatus(t("updates.upToDate"));
          break;
        case "error":
          setStatus(result.message);
          break;
        case "available":
          setOffer(result.update);
          setStatus(t("updates.available", { version: result.update.version }));
          break;
      }
    } finally {
      setBusy(false);
    }
  };

  const install = async () => {
    if (!offer) return;
    setBusy(true);
    try {
      await offer.install();
      setStatus(t("updates.installed", { version: offer.version }));
      setOffer(null);
    } catch (error) {
      // The host refuses with its own sentence (for example when this platform has no installer).
      const message = installFailureMessage(error);
      setStatus(message);
      publishNotification({ level: "error", source: "Updates", message });
    } finally {
      setBusy(false);
    }
  };

  return (
    <SettingsSectionCard title={t("updates.title")} description={t("updates.description")} aria-label={t("updates.cardLabel")} className="updates-card">
      <div className="flex flex-col items-start gap-3">
        {offer?.notes ? <p className="updates-card__notes whitespace-pre-line text-sm">{offer.notes}</p> : null}
        {status ? (
          <p role="status" className="updates-card__status text-sm text-muted-foreground">
            {status}
          </p>
        ) : null}
        <div className="flex flex-wrap gap-2">
          <Button variant="outline" disabled={busy} onClick={() => void check()}>
            {busy && !offer ? t("updates.checking") : t("updates.check")}
          </Button>
          {offer ? (
            <Button disabled={busy} onClick={() => void install()}>
              {busy ? t("updates.installing") : t("updates.install", { version: offer.version })}
            </Button>
          ) : null}
        </div>
      </div>
    </SettingsSectionCard>
  );
}
