#!/usr/bin/env bash
# Installs the Debian packages the Windows cross-build and its tests under Wine need, on top of
# what tools/deps.sh installs, and nothing when they are all present. Also links lld where
# MinGW's gcc looks for it.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build juce-modules-source
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev lld
  # apt-get source unpacks the libraries that Debian builds for Linux only.
  dpkg-dev
  wine wine64 xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  sudo=(false)
fi

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  if [ "${sudo[0]:-}" = false ]; then
    echo "Missing packages and neither root nor sudo: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# MinGW's gcc was configured with GNU ld's full path: -fuse-ld=lld makes it run that path with
# ".lld" appended, and without the link it silently keeps GNU ld.
mingw_ld=$(command -v x86_64-w64-mingw32-ld)
if [ ! -e "$mingw_ld.lld" ]; then
  echo "Linking $mingw_ld.lld to ld.lld"
  "${sudo[@]}" ln -s "$(command -v ld.lld)" "$mingw_ld.lld"
fi
