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

function PreviewSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2">
      <h4 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">{title}</h4>
      {children}
    </section>
  );
}

export function PreviewCard() {
  const [keep, setKeep] = useState(true);
  return (
    <SettingsSectionCard title="Preview" description="Sample controls as they appear in convert flows and settings.">
      <div className="flex flex-col gap-4">
        <PreviewSection title="Buttons">
          <div className="flex flex-wrap gap-2">
            <Button>Convert</Button>
            <Button variant="outline">Back</Button>
            <Button variant="secondary">Review</Button>
            <Button variant="ghost">Reset</Button>
            <Button variant="proceed">
              Next
              <ArrowRightIcon />
            </Button>
          </div>
        </PreviewSection>
        <Separator />
        <PreviewSection title="Badges">
          <div className="flex flex-wrap items-center gap-2 text-sm">
            <span className="text-muted-foreground">Formats</span>
            <Badge>MP3</Badge>
            <Badge variant="secondary">FLAC</Badge>
            <Badge variant="outline">WAV</Badge>
            <span className="ms-3 text-muted-foreground">Status</span>
            <Badge variant="success">Completed</Badge>
            <Badge variant="warning">Pending</Badge>
          </div>
        </PreviewSection>
        <Separator />
        <PreviewSection title="Notice">
          <Alert variant="info">
            <InfoIcon aria-hidden />
            <AlertTitle>Batch ready</AlertTitle>
            <AlertDescription>12 files will convert to your chosen output format.</AlertDescription>
          </Alert>
        </PreviewSection>
        <Separator />
        <PreviewSection title="Form controls">
          <Input readOnly value="My Album - 01 Track Title.flac" aria-label="Sample file name" />
          <CheckboxField
            variant="inline"
            checked={keep}
            onChange={(event) => setKeep(event.target.checked)}
            label="Keep existing metadata"
            tooltip="Copy tags from the source file when converting."
          />
        </PreviewSection>
        <Separator />
        <PreviewSection title="Progress">
          <Progress value={62} max={100}>
            <div className="flex items-center justify-between text-sm">
              <ProgressLabel>Encoding track 8 of 12</ProgressLabel>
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
