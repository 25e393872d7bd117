// A sample of the kit's controls on the Appearance tab.
import { ArrowRightIcon, InfoIcon } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Alert, AlertDescription, AlertTitle } from "../../kit/alert";
import { Badge } from "../../kit/badge";
import { Button } from "../../kit/button";
import { CheckboxField } from "../../kit/checkbox-field";
import { Separator } from "../../kit/controls";
import { Input } from "../../kit/input";
import { Progress, ProgressLabel, ProgressTrack, ProgressIndicator, ProgressValue } from "../../kit/progress";
import { SettingsSectionCard } from "../../kit/page-components";
import { useT } from "../../services/i18n-provider";

function PreviewSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2">
      <h4 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">{title}</h4>
      {children}
    </section>
  );
}

export function PreviewCard() {
  const t = useT();
  const [keep, setKeep] = useState(true);
  return (
    <SettingsSectionCard title={t("previewCard.title")} description={t("previewCard.description")}>
      <div className="flex flex-col gap-4">
        <PreviewSection title={t("previewCard.buttons")}>
          <div className="flex flex-wrap gap-2">
            <Button>{t("nav.convert")}</Button>
            <Button variant="outline">{t("common.back")}</Button>
            <Button variant="secondary">{t("previewCard.review")}</Button>
            <Button variant="ghost">{t("common.reset")}</Button>
            <Button variant="proceed">
              {t("jobs.next")}
              <ArrowRightIcon />
            </Button>
          </div>
        </PreviewSection>
        <Separator />
        <PreviewSection title={t("previewCard.badges")}>
          <div className="flex flex-wrap items-center gap-2 text-sm">
            <span className="text-muted-foreground">{t("review.formatsTitle")}</span>
            <Badge>MP3</Badge>
            <Badge variant="secondary">FLAC</Badge>
            <Badge variant="outline">WAV</Badge>
            <span className="ms-3 text-muted-foreground">{t("jobs.column.status")}</span>
            <Badge variant="success">{t("jobs.status.complete")}</Badge>
            <Badge variant="warning">{t("jobs.status.pending")}</Badge>
          </div>
        </PreviewSection>
        <Separator />
        <PreviewSection title={t("previewCard.notice")}>
          <Alert variant="info">
            <InfoIcon aria-hidden />
            <AlertTitle>{t("previewCard.batchReady")}</AlertTitle>
            <AlertDescription>{t("previewCard.batchReadyText")}</AlertDescription>
          </Alert>
        </PreviewSection>
        <Separator />
        <PreviewSection title={t("previewCard.formControls")}>
          <Input readOnly value="My Album - 01 Track Title.flac" aria-label={t("previewCard.sampleName")} />
          <CheckboxField
            variant="inline"
            checked={keep}
            onChange={(event) => setKeep(event.target.checked)}
            label={t("previewCard.keepMetadata")}
            tooltip={t("previewCard.keepMetadataHint")}
          />
        </PreviewSection>
        <Separator />
        <PreviewSection title={t("previewCard.progress")}>
          <Progress value={62} max={100}>
            <div className="flex items-center justify-between text-sm">
              <ProgressLabel>{t("previewCard.encodingTrack")}</ProgressLabel>
              <ProgressValue />
            </div>
            <ProgressTrack>
              <ProgressIndicator />
            </ProgressTrack>
          </Progress>
        </PreviewSection>
      </div>
    </SettingsSectionCard>
  );
}
