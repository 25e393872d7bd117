#!/usr/bin/env bash
# Benchmarks against a built tree: scripts/bench.sh <build dir>. Each figure is printed beside its
# baseline measured in the same run, under the same display and WebKit settings.
#   BENCH_TRIPS   round trips per measurement (10000)
#   BENCH_ROUNDS  measurements of each side, interleaved; the median round is reported (5)
# The other sizes are listed where each benchmark runs. `make bench-smoke` runs them all once at tiny
# sizes, so each is known to run to its end; its figures mean nothing.
#
# The closing table: every benchmark program may print, beside its own report, one line per figure
#   figure|<what was measured>|<wall ratio>|<processor-time ratio, or ->|<goal>
# where a ratio is the baseline's time over the engine's (1.0 or more: the engine is at or past it);
# bench/figures.hpp prints it. The lines of all programs are gathered into one table at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/bench.sh <build dir>}
shell_bin=$(realpath -m "$build/bin/vorn-suite-shell")
baseline_bin=$(realpath -m "$build/bench/bench_roundtrip_baseline")
bench_shell_bin=$(realpath -m "$build/bin/vorn-suite-shell-bench")
frames_bin=$(realpath -m "$build/bench/bench_screen_frames")
trips=${BENCH_TRIPS:-10000}
rounds=${BENCH_ROUNDS:-5}

for f in "$shell_bin" "$baseline_bin" "$bench_shell_bin" "$frames_bin"; do
  [ -x "$f" ] || { echo "bench: not built: $f" >&2; exit 2; }
done
[ -d e2e/node_modules/webdriverio ] || { echo "bench: e2e/node_modules is missing; run scripts/deps.sh first" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One display for both sides: the caller's, or an Xvfb of our own.
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "bench: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  echo "bench: no DISPLAY; running under Xvfb on $DISPLAY"
fi
export WEBKIT_DISABLE_COMPOSITING_MODE=1

# The baseline gets a throw-away XDG environment too (the shell's is made by the session helper).
for d in data config cache runtime; do mkdir -p -m 700 "$work/xdg/$d"; done

echo "== command round trip: $trips sequential invoke('plugin:app|version') awaited in the page, $rounds rounds"
# The shell can only be driven through WebDriver, which attaches an inspector to its page; the baseline
# is measured both that way (the comparison) and on its own (what the automation costs).
for r in $(seq "$rounds"); do
  XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config" XDG_CACHE_HOME="$work/xdg/cache" \
    XDG_RUNTIME_DIR="$work/xdg/runtime" timeout 300 "$baseline_bin" "$trips" >>"$work/baseline-alone.jsonl"
  timeout 300 node bench/roundtrip_shell.mjs "$baseline_bin" "$trips" >>"$work/baseline.jsonl"
  timeout 300 node bench/roundtrip_shell.mjs "$shell_bin" "$trips" >>"$work/shell.jsonl"
  echo "   round $r: baseline alone  $(tail -n1 "$work/baseline-alone.jsonl")"
  echo "            baseline driven $(tail -n1 "$work/baseline.jsonl")"
  echo "            shell driven    $(tail -n1 "$work/shell.jsonl")"
done

node - "$work/baseline.jsonl" "$work/shell.jsonl" "$work/baseline-alone.jsonl" <<'JS'
const fs = require('node:fs');
const read = (f) => fs.readFileSync(f, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const sum = (runs) => ({
  median: median(runs.map((r) => r.median_ms)),
  total: median(runs.map((r) => r.total_ms)),
  wrong: runs.reduce((a, r) => a + r.wrong_answers, 0),
});
const base = sum(read(process.argv[2]));
const shell = sum(read(process.argv[3]));
const alone = sum(read(process.argv[4]));
const f = (x) => x.toFixed(3);
console.log(`   baseline, bare WebKitGTK message -> evaluate_javascript, no WebDriver: median ${f(alone.median)} ms per round trip, total ${Math.round(alone.total)} ms`);
console.log(`   baseline, the same under WebDriver:                                   median ${f(base.median)} ms per round trip, total ${Math.round(base.total)} ms`);
console.log(`   shell, vorn-suite-shell command bridge under WebDriver:               median ${f(shell.median)} ms per round trip, total ${Math.round(shell.total)} ms`);
const ratio = shell.median / base.median;
const ratioTotal = shell.total / base.total;
console.log(`   ratio shell/baseline: ${ratio.toFixed(2)} (median), ${ratioTotal.toFixed(2)} (total); target at most 1.5: ${ratio <= 1.5 ? 'met' : 'NOT met'}`);
console.log('   (performance.now() is rounded to 1 ms in WebKit, so the median is over batches of 100 trips)');
console.log(`   (shell under WebDriver / baseline without it: ${(shell.median / alone.median).toFixed(2)} median, ${(shell.total / alone.total).toFixed(2)} total)`);
if (base.wrong || shell.wrong || alone.wrong) {
  console.error(`bench: wrong answers during the round trips (baseline ${base.wrong + alone.wrong}, shell ${shell.wrong})`);
  process.exit(1);
}
JS

# Every other benchmark program prints its own figures against its own baseline. Sizes:
#   bench_media_stream   BENCH_STREAM_MIB, BENCH_STREAM_RUNS  file size (1024) and reads (5)
#   bench_automation_bridge_load  BENCH_BRIDGE_SECONDS  load time (10)
#   bench_audio_convert  BENCH_AUDIO_FILES (200 WAVs), BENCH_AUDIO_SECONDS (30 s each),
#                        BENCH_AUDIO_PREPARE_FILES (50000 files for prepare_batch), BENCH_AUDIO_ROUNDS (3)
#   bench_video_convert  BENCH_VIDEO_CLIPS (8), BENCH_VIDEO_SECONDS (20 s each), BENCH_VIDEO_SIZE (1920x1080)
#                        BENCH_VIDEO_ROUNDS (3; the sides take turns and the median ratio counts),
#                        BENCH_VIDEO_PAIR_SECONDS (10 s each of a light and a heavy clip; 0 leaves them out)
#   The audio, video and picture benchmarks pin both sides to the cores of BENCH_CPUS (e.g. "0-3"; by
#   default the first four the script may use).
#   bench_picture_convert  BENCH_PICTURE_FILES (200 JPEGs), BENCH_PICTURE_MP (24 megapixels each)
#   bench_organize_duplicates  BENCH_DUP_FILES (100000), BENCH_DUP_KB (36 KiB average), BENCH_DUP_RESCANS (9), BENCH_DUP_FIRST_SCANS (5)
#   bench_organize_discover  BENCH_DISCOVER_FILES (50000 short WAV samples), BENCH_ROUNDS (3; the sides take
#                        turns and each figure is a median)
#   bench_organize_save_transfer  BENCH_SAVE_MIB (512; 5120 for the 5 GB figure)
#   bench_organize_catalog  BENCH_INDEX_FILES (1000000 files walked), BENCH_INBOX_ITEMS (1000000 findings), BENCH_ROUNDS (3)
for prog in "$build"/bench/bench_*; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue  # the shared precompiled header leaves a bench_*.dir beside them
  args=()
  case "$(basename "$prog")" in
    bench_roundtrip_baseline | bench_screen_frames) continue ;;  # driven by the page benchmarks below
    bench_media_stream) args=(--size-mib "${BENCH_STREAM_MIB:-1024}" --runs "${BENCH_STREAM_RUNS:-5}") ;;
  esac
  echo "== $(basename "$prog")"
  "$prog" "${args[@]}" | tee -a "$work/programs.log"
done

# The media scheme as the page reads it (fetches of 16 MiB ranges), against the asset scheme and cat.
#   BENCH_MEDIA_MIB  file size (1024); BENCH_MEDIA_ROUNDS  reads of each scheme (3)
echo "== media streaming from the page: ${BENCH_MEDIA_MIB:-1024} MiB through the media and asset schemes, and cat"
timeout 1200 node bench/media_page.mjs "$shell_bin" "${BENCH_MEDIA_MIB:-1024}" "${BENCH_MEDIA_ROUNDS:-3}"

# Whole-file reads from the page (the bytes as one binary body), against cat.
#   BENCH_READ_MIB  file size (64); BENCH_READ_ROUNDS  reads (3)
echo "== fs readFile from the page: ${BENCH_READ_MIB:-64} MiB, time and peak memory against cat"
timeout 600 node bench/fs_read_page.mjs "$shell_bin" "${BENCH_READ_MIB:-64}" "${BENCH_READ_ROUNDS:-3}"

# The window's start in screen frames: the shell against the bare web view showing a copy of the shell's
# first screen, each in the drawing mode it picks for this machine (the compositing setting above is not
# forced on them), on a fresh profile: first dark frame, first page content, first-launch dialog settled.
#   BENCH_PAINT_ROUNDS  starts of each program, the sides taking turns (5)
echo "== start: the shell's window against the bare web view, ${BENCH_PAINT_ROUNDS:-5} starts each, in screen frames"
timeout 900 node bench/first_paint.mjs "$shell_bin" "$baseline_bin" "$frames_bin" frontend/dist "${BENCH_PAINT_ROUNDS:-5}" |
  tee -a "$work/programs.log"

# The data table in the shell's web view: the shell's second program that embeds the benchmark page
# (frontend/dist-bench, built with the front end) instead of the app.
#   BENCH_TABLE_FRAMES  scrolled frames per page load (240); BENCH_TABLE_ROUNDS  loads of each page (3)
#   BENCH_REVIEW_ROWS  rows of the convert review planned by the audio engine beside them (25000)
echo "== data table: 50,000 rows and a ${BENCH_REVIEW_ROWS:-25000}-row convert review from the audio engine, against an empty page, in the shell's web view"
timeout 900 node bench/table_page.mjs "$bench_shell_bin" "${BENCH_TABLE_FRAMES:-240}" "${BENCH_TABLE_ROUNDS:-3}" "${BENCH_REVIEW_ROWS:-25000}"

# The tag editor's sheet on the same benchmark page (its `?tags` mode), same frames and rounds.
echo "== tag sheet: 10,000 rows against an empty page, in the shell's web view"
timeout 900 node bench/tag_sheet_page.mjs "$bench_shell_bin" "${BENCH_TABLE_FRAMES:-240}" "${BENCH_TABLE_ROUNDS:-3}"

# The player's library in the real shell: the stored library record of that many tracks, its table,
# preview grid and picker scrolled against a plain scroll area and the empty player, same frames and rounds.
#   BENCH_PLAYER_TRACKS  tracks in the library (10000)
echo "== player library: ${BENCH_PLAYER_TRACKS:-10000} tracks in the real window, against a plain scroll area and the empty player"
timeout 900 node bench/player_library_page.mjs "$shell_bin" "${BENCH_TABLE_FRAMES:-240}" "${BENCH_TABLE_ROUNDS:-3}" "${BENCH_PLAYER_TRACKS:-10000}"

# Typing into the window's text fields: every folder and template field of the flows (the Picture,
# Audio and Video Convert save folder, the first with a large source folder; Icon Maker's folder; the CD
# and DVD rip's folders and templates), the catalog's rename template, the AI card's pairing code and the
# tag editor's search, 60 key presses each, against a plain input laid over each field.
#   BENCH_TYPING_ROUNDS   turns of each field and its plain input, alternated (3)
#   BENCH_TYPING_SOURCES  pictures in the Picture Convert wizard's source folder (50000)
echo "== typing: 60 key presses into each folder and template field and three other fields (Picture Convert holding ${BENCH_TYPING_SOURCES:-50000} sources), against a plain input over each"
timeout 1800 node bench/typing_page.mjs "$shell_bin" "${BENCH_TYPING_ROUNDS:-3}" "${BENCH_TYPING_SOURCES:-50000}" | tee -a "$work/programs.log"

echo "== figures: baseline time / engine time (1.0 or more: the engine is at or past its baseline)"
awk -F'|' '$1 == "figure" { printf "   %-58s wall %5s   cpu %5s   goal: %s\n", $2, $3, $4, $5; n++ }
           END { if (!n) print "   (no benchmark printed a figure)" }' "$work/programs.log"
