#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libarchive-dev liblzma-dev libsodium-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # cryptography for the encrypted formats
  nettle-dev
  # BLAKE2sp, the file hash of RAR 5
  libb2-dev
  # cabinets and cabinet sets
  libmspack-dev
  # decoders of zip methods libarchive leaves to us
  libzstd-dev libbz2-dev
  # archivers the tests and benchmarks use to make archives
  zip unzip 7zip jlha-utils libarchive-tools python3 xorriso
  # a private session bus and a stand-in key service for the key store tests
  dbus-daemon python3-gi python3-dbus
  # the X client library the toolkit asks whether a display answers
  libxcb1-dev
  # a display server and input tool for the end-to-end test
  xvfb xdotool
  # the MIME database and launcher tools the installed-types test asks as a
  # file manager would (mimetype and gio find types for xdg-mime)
  shared-mime-info xdg-utils desktop-file-utils libfile-mimeinfo-perl libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
