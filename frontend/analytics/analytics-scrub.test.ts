import {
  classifyErrorText,
  durationBucket,
  errorClassOf,
  runOutcome,
  scrubAnalyticsProperties,
  scrubError,
  scrubText,
  workflowRunProperties,
} from "./analytics-scrub";

describe("scrubText", () => {
  it.each([
    ["mail ann.lee+x@example.co.uk now", "mail <email> now"],
    ["C:\\Users\\Ann Lee\\Music\\My Song.mp3 because it is locked", "<path> because it is locked"],
    ["open 'C:\\Users\\a\\b.wav' failed", "open '<path>' failed"],
    ['open "/home/a/b c.wav" failed', 'open "<path>" failed'],
    ["failed for /home/a/b.mp3 in batch", "failed for <path>"],
    ["C:\\Mixes\\v1.2 final\\song.flac could not be read", "<path> could not be read"],
    ["D:/Photos/2024.05 trip/img.tar.gz is broken", "<path> is broken"],
    ["C:\\Music\\Album failed to open", "<path> failed to open"],
    ["\\\\nas\\share\\dir\\x.ogg was skipped", "<path> was skipped"],
    ["see ~/Music/a b/c.mp3 later", "see <path>"],
    ["url file:///C:/a/b.mp3 gone", "url <path> gone"],
    ["  many\r\n  lines \t here ", "many lines here"],
    ["ratio 3/4 and/or x", "ratio 3/4 and/or x"],
  ])("%j becomes %j", (input, output) => {
    expect(scrubText(input)).toBe(output);
  });

  it("cuts a long text to the limit with one ellipsis", () => {
    const out = scrubText("x".repeat(300));
    expect(out).toHaveLength(240);
    expect(out.endsWith("…")).toBe(true);
    expect(scrubText("y".repeat(2000), 960)).toHaveLength(960);
  });

  it("scrubs an error's message and stack and keeps its name", () => {
    const error = new TypeError("cannot read /home/ann/secret.txt");
    error.stack = `TypeError: at C:\\Users\\ann\\app.js:1 ${"z".repeat(2000)}`;
    const scrubbed = scrubError(error);
    expect(scrubbed.name).toBe("TypeError");
    expect(scrubbed.message).toBe("cannot read <path>");
    expect(scrubbed.stack!.startsWith("TypeError: at <path>")).toBe(true);
    expect(scrubbed.stack).toHaveLength(960);
    expect(scrubError("mail a@b.cc").message).toBe("mail <email>");
  });
});

describe("scrubAnalyticsProperties", () => {
  it("drops personal names by whole word, and keeps route_path, product_name, counts and the page url", () => {
    const out = scrubAnalyticsProperties({
      fileName: "a.mp3",
      routePath: "/audio",
      path_count: 3,
      has_reply_email: true,
      trackTitle: "x",
      AlbumArtist: "y",
      route_path: "/audio/convert",
      product_name: "Vorn Suite",
      file_count: 3,
      $current_url: "vorn-app:/audio/convert",
      pathological: 1,
    });
    expect(out).toEqual({
      route_path: "/audio/convert",
      product_name: "Vorn Suite",
      file_count: 3,
      $current_url: "vorn-app:/audio/convert",
      pathological: 1,
    });
  });

  it("scrubs texts under any name, nested records and list items alike", () => {
    const out = scrubAnalyticsProperties({
      stack: `at a@b.cc ${"s".repeat(500)}`,
      componentStack: `in X ${"c".repeat(2000)}`,
      reason: "could not write D:\\Out\\x.mp3 because it is locked",
      note: "q".repeat(400),
      nested: { message: "see /home/u/x.wav", artist: "drop me", ok: 1 },
      list: [{ detail: "C:\\a\\b.wav broke" }, "to me@x.org", 5],
    });
    expect(out.stack).toHaveLength(240);
    expect(out.componentStack).toHaveLength(960);
    expect(out.reason).toBe("could not write <path> because it is locked");
    expect(out.note).toHaveLength(240);
    expect(out.nested).toEqual({ message: "see <path>", ok: 1 });
    expect(out.list).toEqual([{ detail: "<path> broke" }, "to <email>", 5]);
  });
});

describe("analytics classes", () => {
  it.each([
    ["ffmpeg exited with code 1", "ffmpeg-exit", 1],
    ["Worker exited mid-task with code 3", "worker-crash", 3],
    ["Access is denied", "permission", null],
    ["EACCES: open failed", "permission", null],
    ["write failed: No space left on device", "disk-space", null],
    ["disk full", "disk-space", null],
    ["Output rejected by final safety check (exit code -2)", "validation", -2],
    ["[ogg @ 0x1] Unsupported codec id in stream 1", "embedded-artwork-ogg", null],
    ["Unsupported codec id in stream 2", "embedded-artwork", null],
    ["Invalid data found when processing input", "corrupt-input", null],
    ["exit null", "ffmpeg-exit", null],
    ["", "unknown", null],
    ["something odd", "unknown", null],
  ])("classifyErrorText(%j) is %s with exit code %s", (text, cls, code) => {
    expect(classifyErrorText(text)).toEqual({ error_class: cls, ffmpeg_exit_code: code });
  });

  it("errorClassOf scrubs before classifying and calls blank text unknown", () => {
    expect(errorClassOf("  ")).toBe("unknown");
    expect(errorClassOf(undefined)).toBe("unknown");
    expect(errorClassOf("C:\\no space left\\x.mp3 could not be written")).toBe("unknown");
    expect(errorClassOf("Permission denied: /home/u/x")).toBe("permission");
  });

  it.each([
    [-1, "unknown"],
    [Number.NaN, "unknown"],
    [999, "under_1s"],
    [1_000, "1s_10s"],
    [59_999, "10s_1m"],
    [60_000, "1m_5m"],
    [300_000, "5m_plus"],
  ])("durationBucket(%s) is %s", (ms, bucket) => {
    expect(durationBucket(ms)).toBe(bucket);
  });

  it.each([
    [{ cancelled: true, hasRuntimeError: true }, "cancelled"],
    [{ hasRuntimeError: true, failedCount: 2 }, "failed"],
    [{ failedCount: 2 }, "mixed"],
    [{ resultKnown: false }, "unknown"],
    [{ failedCount: 0, resultKnown: true }, "succeeded"],
  ])("runOutcome(%j) is %s", (run, outcome) => {
    expect(runOutcome(run)).toBe(outcome);
  });

  it("takes run properties from the flow's entries, falling back through the result's shapes", () => {
    const store = (values: Record<string, unknown>) => ({
      get: <T>(key: string, fallback: T) => (key in values ? (values[key] as T) : fallback),
    });
    expect(
      workflowRunProperties(
        store({ runTotalCount: 12, outputFormats: ["mp3", "flac"], runResult: { summary: { completedCount: 10, failedCount: 2 } }, runCancelled: true }),
      ),
    ).toEqual({ file_count: 12, output_formats: ["mp3", "flac"], completed_count: 10, failed_count: 2, cancelled: true });
    expect(
      workflowRunProperties(
        store({
          runTotalCount: 0,
          outputTargets: Array.from({ length: 10 }, (_, i) => ({ outputContainer: i === 3 ? "" : `c${i}` })),
          runResult: { completed: 4, failed: 0 },
        }),
      ),
    ).toEqual({ output_formats: ["c0", "c1", "c2", "c4", "c5", "c6", "c7", "c8"], completed_count: 4, failed_count: 0 });
    expect(workflowRunProperties(store({ runCompletedCount: 7 }))).toEqual({ completed_count: 7 });
  });
});
