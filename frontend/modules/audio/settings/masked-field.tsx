// A credential field: a password-style input with a button that shows or hides the value. The value is
// kept in the desktop's credential store and saved when the field is left or Enter is pressed.
import { EyeIcon, EyeOffIcon } from "lucide-react";
import { useId, useState, type ReactNode } from "react";
import { Button } from "../../../kit/button";
import { Input } from "../../../kit/input";
import { useT } from "../../../services/i18n-provider";
import { type useAudioSecret } from "./secrets";

export interface MaskedSecretFieldProps {
  label: string;
  placeholder: string;
  note: ReactNode;
  secret: ReturnType<typeof useAudioSecret>;
}

export function MaskedSecretField({ label, placeholder, note, secret }: MaskedSecretFieldProps) {
  const t = useT();
  const id = useId();
  const [shown, setShown] = useState(false);
  const { draft, setDraft, commit, state } = secret;
  const unavailable = state.status === "unavailable";
  return (
    <div className="audio-settings-field flex flex-col gap-1">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      <div className="flex items-center gap-2">
        <Input
          id={id}
          className="ph-no-capture"
          type={shown ? "text" : "password"}
          autoComplete="off"
          spellCheck={false}
          value={draft}
          placeholder={placeholder}
          disabled={unavailable || state.status === "loading"}
          aria-describedby={`${id}-note`}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={(e) => void commit(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void commit(e.currentTarget.value);
          }}
        />
        <Button type="button" size="icon-sm" variant="ghost" aria-label={t(shown ? "audio.secret.hide" : "audio.secret.show")} onClick={() => setShown((s) => !s)}>
          {shown ? <EyeOffIcon /> : <EyeIcon />}
        </Button>
      </div>
      <p id={`${id}-note`} className="text-xs text-muted-foreground">
        {note} {t(unavailable ? "audio.secret.desktopOnly" : "audio.secret.keyring")}
      </p>
      {state.status === "saving" ? (
        <p role="status" className="text-xs text-muted-foreground">
          {t("audio.secret.saving")}
        </p>
      ) : null}
      {state.error && !unavailable ? (
        <p role="alert" className="text-xs text-destructive">
          {state.error}
        </p>
      ) : null}
    </div>
  );
}
