#!/usr/bin/env bash
# Installs, through tools/deps.sh, the Debian packages the Windows cross-build and its tests under
# Wine need, and nothing when they are all present. Also links lld where MinGW's gcc looks for it.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build juce-modules-source
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev lld
  # apt-get source unpacks the libraries that Debian builds for Linux only.
  dpkg-dev
  wine wine64 xvfb xauth
)

./tools/deps.sh "${packages[@]}"

# MinGW's gcc was configured with GNU ld's full path: -fuse-ld=lld makes it run that path with
# ".lld" appended, and without the link it silently keeps GNU ld.
mingw_ld=$(command -v x86_64-w64-mingw32-ld)
if [ ! -e "$mingw_ld.lld" ]; then
  echo "Linking $mingw_ld.lld to ld.lld"
  if [ "$(id -u)" -eq 0 ]; then
    ln -s "$(command -v ld.lld)" "$mingw_ld.lld"
  else
    sudo ln -s "$(command -v ld.lld)" "$mingw_ld.lld"
  fi
fi
