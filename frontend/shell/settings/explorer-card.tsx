// The file-manager commands: the user's wish for "Convert all media with Vorn Suite" and "Add folder
// to Vorn Catalog" is kept in the settings and applied through the shell's registration host (the
// Explorer registration on Windows, the GNOME Files scripts and Dolphin actions on Linux).
import { useCallback, useEffect, useRef, useState } from "react";
import { FORMAT_MODULES } from "../../formats/formats.generated";
import { invoke, isDesktopRuntime } from "../../host";
import { Button } from "../../kit/button";
import { CheckboxField } from "../../kit/checkbox-field";
import { SettingsSectionCard } from "../../kit/page-components";
import { detectPlatform } from "../../services/errors";
import { translateEn, type TranslationKey, type Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { SettingsStore, SHELL_NAMESPACE, useSetting } from "../../services/settings-store";
import { moduleById, suiteProfile } from "../../modules/registry";

export const CONVERT_WISH_KEY = "explorer-convert-enabled";
export const CATALOG_WISH_KEY = "explorer-catalog-enabled";

export interface ExplorerRegistrationStatus {
  status: string;
  enabled: boolean;
  convertEnabled: boolean;
  catalogEnabled: boolean;
  packageRegistered: boolean;
  classicRegistered: boolean;
  detail: string;
}

const record = (detail: string, status = "unavailable"): ExplorerRegistrationStatus => ({
  status,
  enabled: false,
  convertEnabled: false,
  catalogEnabled: false,
  packageRegistered: false,
  classicRegistered: false,
  detail,
});
// On Linux the commands live in GNOME Files (under Scripts) and in Dolphin's menu, not in File Explorer:
// the texts that name the file manager have their Linux words.
const LINUX_TEXTS: Partial<Record<TranslationKey, TranslationKey>> = {
  "explorer.title": "explorer.linux.title",
  "explorer.commands": "explorer.linux.commands",
  "explorer.checking": "explorer.linux.checking",
  "explorer.statusFailed": "explorer.linux.statusFailed",
  "explorer.changeFailed": "explorer.linux.changeFailed",
  "explorer.repairDetail": "explorer.linux.repairDetail",
  "explorer.onlyAudio": "explorer.linux.onlyAudio",
  "explorer.onlyPictures": "explorer.linux.onlyPictures",
  "explorer.onlyModule": "explorer.linux.onlyModule",
  "explorer.onlyVideo": "explorer.linux.onlyVideo",
  "explorer.allMedia": "explorer.linux.allMedia",
  "explorer.status.onMore": "explorer.linux.onMore",
  "explorer.convertLabel": "explorer.linux.convertLabel",
  "explorer.convertTooltip": "explorer.linux.convertTooltip",
  "explorer.catalogLabel": "explorer.linux.catalogLabel",
  "explorer.catalogTooltip": "explorer.linux.catalogTooltip",
  "explorer.repair": "explorer.linux.repair",
};
/** The key of a text on this platform. */
const here = (key: TranslationKey): TranslationKey => (detectPlatform().isLinux ? (LINUX_TEXTS[key] ?? key) : key);

// The card's own details are kept in English in the record and shown in the page's language; a detail
// the host sends is shown as it comes.
const OWN_DETAILS: readonly TranslationKey[] = ["explorer.checking", "explorer.statusFailed", "explorer.changeFailed", "explorer.repairDetail"];
const ownDetail = (key: TranslationKey) => translateEn(here(key));
export const CHECKING = record(ownDetail("explorer.checking"));
const STATUS_FAILED = ownDetail("explorer.statusFailed");
const CHANGE_FAILED = ownDetail("explorer.changeFailed");
const REPAIR_DETAIL = ownDetail("explorer.repairDetail");

function detailText(t: Translator, detail: string): string {
  const key = OWN_DETAILS.map(here).find((k) => translateEn(k) === detail);
  return key ? t(key) : detail;
}

export interface ExplorerAvailability {
  convertModules: readonly string[];
  catalog: boolean;
}
const profileIds = suiteProfile.modules.map((m) => m.id as string);
const PROFILE: ExplorerAvailability = {
  convertModules: FORMAT_MODULES.filter((m) => profileIds.includes(m)),
  // The catalog is the module whose manifest takes folders.
  catalog: suiteProfile.modules.some((m) => m.addFolders),
};

export function explorerCardDescription({ convertModules, catalog }: ExplorerAvailability, t: Translator = translateEn): string {
  const only: Record<string, TranslationKey> = {
    audio: "explorer.onlyAudio",
    pictures: "explorer.onlyPictures",
    video: "explorer.onlyVideo",
  };
  // A module without its own sentence is named in the general one.
  const onlyText = (id: string) => {
    const own = only[id];
    if (own) return t(here(own));
    const nameKey = moduleById(id)?.nameKey;
    return t(here("explorer.onlyModule"), { module: nameKey ? t(nameKey) : id });
  };
  const convertText = convertModules.length === 0 ? "" : convertModules.length === 1 ? onlyText(convertModules[0]) : t(here("explorer.allMedia"));
  const catalogText = catalog ? t("explorer.catalogText") : "";
  return [convertText, catalogText].filter(Boolean).join(" ");
}

export function statusLabel(s: ExplorerRegistrationStatus, t: Translator = translateEn): string {
  if (s.status === "on") return t(s.packageRegistered ? "explorer.status.on" : here("explorer.status.onMore"));
  if (s.status === "off") return t("explorer.status.off");
  if (s.status === "needs-repair") return t("explorer.status.needsRepair");
  return t("explorer.status.unavailable");
}

async function callRegistration(cmd: string, args: Record<string, unknown> | undefined, failure: string): Promise<ExplorerRegistrationStatus> {
  try {
    return { ...record(failure), ...(await invoke<ExplorerRegistrationStatus>(cmd, args ?? {})) };
  } catch {
    return record(failure);
  }
}

export function ExplorerIntegrationSettingsCard({ availability = PROFILE }: { availability?: ExplorerAvailability }) {
  const t = useT();
  const convertAvailable = availability.convertModules.length > 0;
  const catalogAvailable = availability.catalog;
  // The Part of the product that runs on Windows shows this card there only; this build has a working
  // file-manager equivalent on Linux, so it shows wherever the shell is.
  const shown = isDesktopRuntime() && (convertAvailable || catalogAvailable);
  const convertWish = useSetting<unknown>(SHELL_NAMESPACE, CONVERT_WISH_KEY, true) !== false;
  const catalogWish = useSetting<unknown>(SHELL_NAMESPACE, CATALOG_WISH_KEY, true) !== false;
  const [status, setStatus] = useState<ExplorerRegistrationStatus>(CHECKING);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);

  useEffect(() => {
    if (!shown) return;
    let live = true;
    void callRegistration("explorer_convert_registration_status", undefined, STATUS_FAILED).then((answer) => {
      if (!live) return;
      const wantConvert = convertAvailable && SettingsStore.get<unknown>(SHELL_NAMESPACE, CONVERT_WISH_KEY, true) !== false;
      const wantCatalog = catalogAvailable && SettingsStore.get<unknown>(SHELL_NAMESPACE, CATALOG_WISH_KEY, true) !== false;
      setStatus(answer.status === "off" && (wantConvert || wantCatalog) ? { ...answer, status: "needs-repair", detail: REPAIR_DETAIL } : answer);
    });
    return () => {
      live = false;
    };
  }, [shown, convertAvailable, catalogAvailable]);

  const apply = useCallback(async (convert: boolean, catalog: boolean) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      SettingsStore.set(SHELL_NAMESPACE, CONVERT_WISH_KEY, convert);
      SettingsStore.set(SHELL_NAMESPACE, CATALOG_WISH_KEY, catalog);
      setStatus(await callRegistration("explorer_convert_set_registration", { convertEnabled: convert, catalogEnabled: catalog }, CHANGE_FAILED));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  if (!shown) return null;
  const convertBox = convertAvailable && convertWish;
  const catalogBox = catalogAvailable && catalogWish;
  // A box shows what its click acts on: while a wanted command is not in place ("Needs repair") it is
  // not ticked, so the first click puts it in place instead of dropping the wish.
  const inPlace = status.status !== "needs-repair";
  const convertShown = convertBox && inPlace;
  const catalogShown = catalogBox && inPlace;
  const showRepair = status.status === "needs-repair" || status.status === "on" || convertBox || catalogBox;
  return (
    <SettingsSectionCard title={t(here("explorer.title"))} aria-label={t(here("explorer.commands"))} description={explorerCardDescription(availability, t)}>
      <div className="flex flex-col gap-3">
        {convertAvailable ? (
          <CheckboxField
            checked={convertShown}
            disabled={busy}
            name="explorer-convert-enabled"
            label={t(here("explorer.convertLabel"))}
            tooltip={t(here("explorer.convertTooltip"))}
            onChange={() => void apply(!convertShown, catalogBox)}
          />
        ) : null}
        {catalogAvailable ? (
          <CheckboxField
            checked={catalogShown}
            disabled={busy}
            name="explorer-catalog-enabled"
            label={t(here("explorer.catalogLabel"))}
            tooltip={t(here("explorer.catalogTooltip"))}
            onChange={() => void apply(convertBox, !catalogShown)}
          />
        ) : null}
        <p aria-live="polite" className="text-sm text-muted-foreground">
          {t("explorer.statusLine", { status: statusLabel(status, t), detail: detailText(t, status.detail) })}
        </p>
        {showRepair ? (
          <div>
            <Button variant="outline" disabled={busy} onClick={() => void apply(convertBox, catalogBox)}>
              {busy ? t("explorer.updating") : t(here("explorer.repair"))}
            </Button>
          </div>
        ) : null}
      </div>
    </SettingsSectionCard>
  );
}
