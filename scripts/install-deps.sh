#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need.
# Does nothing slow when everything is already there.
set -euo pipefail
pkgs=(cmake g++ ninja-build ccache pkg-config firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
      firebird3.0-server qt6-base-dev qt6-translations-l10n libboost-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev libgtest-dev
      xvfb xdotool imagemagick chromium nginx-light fonts-dejavu-core xauth python3 binutils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
