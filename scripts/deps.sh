#!/usr/bin/env bash
# Installs what building, running and testing need. A second run with
# everything present makes no network call.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang-format ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libboost1.81-dev libfmt-dev
  libarchive-dev libsodium-dev libidn2-dev libicu-dev libcpp-httplib-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  gstreamer1.0-libav gstreamer1.0-plugins-good
  librsvg2-common xvfb xauth dbus dbus-x11 webkit2gtk-driver
  clang libclang-rt-14-dev
  yt-dlp aria2 ffmpeg mktorrent minisign openssl ca-certificates
  util-linux iproute2 desktop-file-utils xdg-utils unzip strace locales
)

# The pinned npm packages (npm ci below) need Node.js and npm: Debian's, for
# whichever command is missing. A Node.js installed some other way is kept
# (apt-get never removes a package here, see --no-remove).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-remove --no-install-recommends "${missing[@]}"
fi

# npm packages pinned by the lock file; reinstalled only when the lock changed.
if [ -f package-lock.json ]; then
  stamp=node_modules/.lock-stamp
  want=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    npm ci --no-audit --no-fund
    echo "$want" > "$stamp"
  fi
fi
