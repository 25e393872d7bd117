import { describe, expect, it } from "vitest";
import { translate } from "../../services/i18n";
import "./texts";
import { audioResultBadges, audioResultDetail, audioResultStatus, joinWithAnd, rewriteResultDetail, type AudioResultRow, type ValidationCheck } from "./result-detail";

const passed = (name: string): ValidationCheck => ({ name, ok: true });
const ALL = ["file-size-positive", "decodable-header", "codec-matches-format", "duration-within-tolerance", "metadata-policy-respected", "loop-tags-survived", "cover-art-policy-respected"];
/** A row whose checks all passed but the given ones. */
const checked = (status: AudioResultRow["status"], failed: ValidationCheck[], extra: Partial<AudioResultRow> = {}): AudioResultRow => ({
  id: "r1",
  inputFile: "/in/a.mp3",
  outputFile: "/out/a.flac",
  status,
  validation: { ok: failed.length === 0, checks: ALL.map((n) => failed.find((f) => f.name === n) ?? passed(n)) },
  ...extra,
});
const row = (status: AudioResultRow["status"], detail?: string, extra: Partial<AudioResultRow> = {}): AudioResultRow => ({ id: "r1", inputFile: "/in/a.mp3", outputFile: "/out/a.flac", status, ...(detail !== undefined ? { detail } : {}), ...extra });
const length = { name: "duration-within-tolerance", ok: false, detail: "source 4.00 s, output 2.01 s" };

describe("the sentence of an audio result row", () => {
  it.each([
    ["a kept file whose length check failed", checked("completed", [length], { detail: "Saved although it failed a check (playable outputs are kept)." }), "The converted file was saved because its length did not match the original closely enough."],
    ["a rejected file whose length check failed", checked("failed", [length], { detail: "This file is damaged or incomplete" }), "The converted file was not saved because its length did not match the original closely enough. The original file was left unchanged."],
    ["loop fields among the unexpected drops", checked("completed", [{ name: "metadata-policy-respected", ok: false, detail: "unexpected drops: title, custom:LOOP_START, (+3 more)" }]), "The converted file was saved because its loop points were lost during conversion."],
    ["named fields dropped", checked("completed", [{ name: "metadata-policy-respected", ok: false, detail: "unexpected drops: title, album_artist, genre" }]), "The converted file was saved because this metadata was missing after conversion: title, album artist, and genre."],
    ["a metadata check that names nothing", checked("completed", [{ name: "metadata-policy-respected", ok: false, detail: "" }]), "The converted file was saved because metadata that should have been kept was missing after conversion."],
    ["the loop check", checked("failed", [{ name: "loop-tags-survived", ok: false }]), "The converted file was not saved because its loop points were lost during conversion. The original file was left unchanged."],
    ["an empty output (the first failed check in order speaks)", checked("failed", [length, { name: "file-size-positive", ok: false }]), "The converted file was not saved because it was empty (0 bytes). The original may be unreadable. The original file was left unchanged."],
    ["a wrong codec", checked("completed", [{ name: "codec-matches-format", ok: false }]), "The converted file was saved because it used the wrong audio codec for the format you chose."],
    ["the cover art", checked("completed", [{ name: "cover-art-policy-respected", ok: false }]), "The converted file was saved because embedded cover art did not match the selected format settings."],
    ["a commit refused", row("failed", "Failed to commit output: EACCES: permission denied"), "The converted file was not saved because Windows blocked writing to the output folder."],
    ["a failed row without detail", row("failed"), "The conversion failed."],
    ["a completed row without detail", row("completed"), "Conversion completed successfully."],
    ["a detail no rule rewrites, trimmed", row("completed", "  Dry run: nothing was written.  "), "Dry run: nothing was written."],
  ])("%s", (_, r, expected) => expect(audioResultDetail(r)).toBe(expected));

  it.each([
    ["Converted file rejected by final safety check: could not be opened as the selected format.", "The converted file was not saved because it is not a valid file for the format you chose. The original may be damaged, or you may need a different output format."],
    ["converted file rejected by final safety check: Loop points were dropped", "The converted file was not saved because its loop points were lost during conversion."],
    ["Converted file rejected by final safety check: output was empty", "The converted file was not saved because it was empty (0 bytes)."],
    ["Converted file rejected by final safety check: wrong audio codec", "The converted file was not saved because it used the wrong audio codec for the format you chose."],
    ["Converted file rejected by final safety check: length did not match.", "The converted file was not saved because its length did not match the original closely enough."],
    ["Converted file rejected by final safety check: something else", "The converted file was not saved because it did not pass our quality check."],
    ["Failed to commit output: ENOENT: no such file or directory", "The converted file was not saved because the output folder is missing, was moved, or is on a drive that disconnected. Check that the destination folder still exists and try again."],
    ["failed to commit output: Access is denied", "The converted file was not saved because Windows blocked writing to the output folder."],
    ["Failed to commit output: No space left on device", "The converted file was not saved because there is not enough disk space on the output drive."],
    ["Failed to commit output: Input/output error", "The converted file was not saved because it could not be written to disk."],
    ["Failed to create output directory: /out/x: Permission denied", "Could not create the output folder. Check that the path exists and you have permission to write there."],
    ["Output rejected by validation gate: duration-within-tolerance.", "The converted file was not saved because it did not pass our quality check."],
    ["output rejected by validation gate: x", null],
    ["The source file is missing or unreadable: /in/a.wav", null],
    ["   ", null],
  ])("rewrites %j", (detail, expected) => expect(rewriteResultDetail(detail)).toBe(expected));

  it("joins a list the English way, and in the user's language", () => {
    expect(["a", "a and b", "a, b, and c"]).toEqual([["a"], ["a", "b"], ["a", "b", "c"]].map((l) => joinWithAnd(l)));
    const de = (key: Parameters<typeof translate>[1], values?: Parameters<typeof translate>[2]) => translate("de", key, values);
    expect(audioResultDetail(checked("completed", [length]), de)).toBe("Die konvertierte Datei wurde gespeichert, obwohl ihre Länge nicht genau genug mit dem Original übereinstimmte.");
  });
});

describe("the status and badges of an audio result row", () => {
  it.each([
    ["a kept file that failed a check", checked("completed", [length]), { label: "Saved with warning", variant: "warning" }, [{ label: "Length mismatch", variant: "warning" }]],
    ["a clean file", checked("completed", []), { label: "Completed", variant: "success" }, []],
    ["a rejected file", checked("failed", [length, { name: "codec-matches-format", ok: false }]), { label: "Failed", variant: "destructive" }, [{ label: "Wrong codec and Length mismatch", variant: "warning" }]],
    ["a lost loop tag, failed by two checks, named once", checked("completed", [{ name: "metadata-policy-respected", ok: false, detail: "unexpected drops: LOOPSTART" }, { name: "loop-tags-survived", ok: false }]), { label: "Saved with warning", variant: "warning" }, [{ label: "Loop points missing", variant: "warning" }]],
    ["a failed validation that lists no check", row("failed", "x", { validation: { ok: false, checks: [] } }), { label: "Failed", variant: "destructive" }, [{ label: "Final check failed", variant: "warning" }]],
    ["a file never started", row("skipped", "Not started.", { notStarted: true }), { label: "Not started", variant: "secondary" }, []],
    ["a file skipped on purpose", row("skipped", "Skipped: an output with this name exists."), { label: "Skipped", variant: "secondary" }, []],
    [
      "tags lost and changed, without a failed check",
      row("completed", undefined, {
        validation: { ok: true, checks: [] },
        metadataDiff: { hasUnexpectedLoss: true, entries: [{ field: "album_artist", status: "dropped-unexpected" }, { field: "custom:LOOPSTART", status: "dropped-unexpected" }, { field: "genre", status: "dropped-unexpected" }, { field: "mood", status: "dropped-unexpected" }, { field: "bpm", status: "kept" }], summary: { dropped: 2, transformed: 1 }, coverArt: "stripped-by-policy", loop: "transformed" },
      }),
      { label: "Completed", variant: "success" },
      [
        { label: "Metadata missing: album artist, loop start (LOOPSTART), genre", variant: "warning" },
        { label: "Cover art stripped (policy)", variant: "secondary" },
        { label: "Loop tags transformed", variant: "secondary" },
        { label: "1 field transformed", variant: "secondary" },
      ],
    ],
    [
      "fields dropped by policy only",
      row("completed", undefined, { metadataDiff: { hasUnexpectedLoss: false, summary: { dropped: 3 }, coverArt: "stripped-unexpected", loop: "dropped-unexpected" } }),
      { label: "Completed", variant: "success" },
      [
        { label: "Cover art stripped", variant: "warning" },
        { label: "Loop tags dropped", variant: "warning" },
        { label: "3 fields dropped (policy)", variant: "secondary" },
      ],
    ],
  ] as const)("%s", (_, r, status, badges) => {
    expect(audioResultStatus(r as AudioResultRow)).toEqual(status);
    expect(audioResultBadges(r as AudioResultRow)).toEqual(badges);
  });
});
