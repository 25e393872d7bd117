// The file-manager commands: the user's wish for "Convert all media with Vorn Suite" and "Add folder
// to Vorn Catalog" is kept in the settings and applied through the shell's registration host (the
// Explorer registration on Windows, the GNOME Files scripts and Dolphin actions on Linux).
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, isDesktopRuntime } from "../../host";
import { Button } from "../../kit/button";
import { CheckboxField } from "../../kit/checkbox-field";
import { SettingsSectionCard } from "../../kit/page-components";
import { SettingsStore, SHELL_NAMESPACE, useSetting } from "../../services/settings-store";
import { suiteProfile } from "../../modules/registry";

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
export const CHECKING = record("Checking File Explorer registration.");
const STATUS_FAILED = "File Explorer Convert to is only available in the installed Windows app.";
const CHANGE_FAILED = "Could not change the File Explorer command from this session. Use the installer on Windows.";
const REPAIR_DETAIL = "File Explorer shortcuts are missing. Click Repair to add the classic commands. On Windows 11 they appear under Show more options.";

export interface ExplorerAvailability {
  convertModules: readonly string[];
  catalog: boolean;
}
const profileIds = suiteProfile.modules.map((m) => m.id as string);
const PROFILE: ExplorerAvailability = {
  convertModules: ["audio", "pictures", "video"].filter((m) => profileIds.includes(m)),
  catalog: profileIds.includes("cleanup"),
};

export function explorerCardDescription({ convertModules, catalog }: ExplorerAvailability): string {
  const only: Record<string, string> = {
    audio: "Use Show more options in File Explorer to convert audio to MP3 without opening the wizard first.",
    pictures: "Use Show more options in File Explorer to convert pictures to JPEG without opening the wizard first.",
    video: "Use Show more options in File Explorer to convert video to MP4 without opening the wizard first.",
  };
  const convertText =
    convertModules.length === 0
      ? ""
      : convertModules.length === 1
        ? only[convertModules[0]]
        : "Use Show more options in File Explorer to convert photos, audio, and video with safe defaults without opening the wizard first.";
  const catalogText = catalog ? "Right-click a folder to add it as an Vorn Catalog source. Files on disk are not changed." : "";
  return [convertText, catalogText].filter(Boolean).join(" ");
}

export function statusLabel(s: ExplorerRegistrationStatus): string {
  if (s.status === "on") return s.packageRegistered ? "On" : "On (Show more options)";
  if (s.status === "off") return "Off";
  if (s.status === "needs-repair") return "Needs repair";
  return "Unavailable";
}

async function callRegistration(cmd: string, args: Record<string, unknown> | undefined, failure: string): Promise<ExplorerRegistrationStatus> {
  try {
    return { ...record(failure), ...(await invoke<ExplorerRegistrationStatus>(cmd, args ?? {})) };
  } catch {
    return record(failure);
  }
}

export function ExplorerIntegrationSettingsCard({ availability = PROFILE }: { availability?: ExplorerAvailability }) {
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
  const showRepair = status.status === "needs-repair" || status.status === "on" || convertBox || catalogBox;
  return (
    <SettingsSectionCard title="File Explorer" aria-label="File Explorer commands" description={explorerCardDescription(availability)}>
      <div className="flex flex-col gap-3">
        {convertAvailable ? (
          <CheckboxField
            checked={convertBox}
            disabled={busy}
            name="explorer-convert-enabled"
            label={'Add "Convert all media with Vorn Suite" to File Explorer'}
            tooltip="Shows a classic File Explorer command under Show more options. It converts selected audio to MP3, pictures to JPEG, and video to MP4 using Simple-mode defaults in an Vorn Converted folder beside the source. Click Repair if the command is missing after Setup."
            onChange={() => void apply(!convertBox, catalogBox)}
          />
        ) : null}
        {catalogAvailable ? (
          <CheckboxField
            checked={catalogBox}
            disabled={busy}
            name="explorer-catalog-enabled"
            label={'Add "Add folder to Vorn Catalog" to File Explorer'}
            tooltip="Shows Add folder to Vorn Catalog on folders under Show more options in File Explorer. That only registers a Catalog source. It does not scan, index, rename, or change files. Open Discover when you are ready to index. Click Repair if the command is missing after Setup."
            onChange={() => void apply(convertBox, !catalogBox)}
          />
        ) : null}
        <p aria-live="polite" className="text-sm text-muted-foreground">
          {`Status: ${statusLabel(status)}. ${status.detail}`}
        </p>
        {showRepair ? (
          <div>
            <Button variant="outline" disabled={busy} onClick={() => void apply(convertBox, catalogBox)}>
              {busy ? "Updating…" : "Repair File Explorer command"}
            </Button>
          </div>
        ) : null}
      </div>
    </SettingsSectionCard>
  );
}
