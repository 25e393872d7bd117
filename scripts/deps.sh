#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, when it is missing. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold lld
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libbrotli-dev libpng-dev libsecret-1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 gnome-keyring desktop-file-utils x11-utils xdotool openbox
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  ffmpeg imagemagick libimage-exiftool-perl minisign hyperfine openssl curl flac python3-mutagen
  fluidsynth fluid-soundfont-gm libtag1-dev libpcre2-dev libchromaprint-tools libchromaprint-dev
  libvips-dev libvips-tools libexiv2-dev libsqlite3-dev libxxhash-dev xxhash liburing-dev jdupes rmlint libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev
  libcdio-dev libcdio-paranoia-dev
  libopencv-dnn-dev python3-onnx exiv2
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 wine64
  fonts-noto-cjk fonts-noto-core
)
# Node.js may come from another packaging that bundles npm: ask for Debian's only when it is missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

# One query for every package (one read of the package database, not one per package: every make
# target that needs the packages runs this script).
missing=()
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

npm_ci() {
  local dir=$1
  [ -f "$dir/package-lock.json" ] || return 0
  # Reinstall only when the lock file changed since the last install.
  local stamp="$dir/node_modules/.vorn-lock-stamp"
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then return 0; fi
  echo "deps: npm ci in $dir"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
}
npm_ci frontend
npm_ci e2e

# Every end-to-end test file is a process of its own that loads WebDriver's client: as installed, its
# hundreds of modules took 1.2 s of processor time a file, bundled into one file 0.6 s. The harness
# (e2e/lib/session.js) loads the bundle where it is, else the installed package; it is made again after
# each install.
bundle=e2e/node_modules/.vorn/webdriverio.js
if [ -d e2e/node_modules/webdriverio ] && [ -x frontend/node_modules/.bin/rolldown ] &&
  { [ ! -f "$bundle" ] || [ e2e/node_modules/.vorn-lock-stamp -nt "$bundle" ] || [ e2e/lib/webdriverio.js -nt "$bundle" ]; }; then
  echo "deps: bundling WebDriver's client for the end-to-end tests"
  rm -rf e2e/node_modules/.vorn
  if ! log=$(frontend/node_modules/.bin/rolldown e2e/lib/webdriverio.js --platform node --format esm --dir e2e/node_modules/.vorn --logLevel warn --checks.eval false 2>&1); then
    echo "$log" >&2
    rm -rf e2e/node_modules/.vorn
    echo "deps: the bundle failed; the tests load the installed package" >&2
  fi
fi
