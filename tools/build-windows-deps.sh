#!/usr/bin/env bash
# Builds the libraries the Windows build needs that Debian ships for Linux only (bookworm's MinGW
# libraries are zlib and a few crypto ones): libpng and libjpeg-turbo, which Debian's JUCE takes
# from the system instead of its own copies, and GoogleTest with GoogleMock for the tests. Each is
# built from Debian's own source package, fetched with apt-get source through an apt state of its
# own inside build-win-deps/, so the machine's package lists stay as they are. Static libraries
# and headers go to build-win-deps/prefix; a library already there is not built again.
set -euo pipefail
cd "$(dirname "$0")/.."

root=$PWD/build-win-deps
prefix=$root/prefix
toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)

# name of the source package, and a file its install leaves in the prefix
libraries=(
  "libpng1.6 lib/libpng.a"
  "libjpeg-turbo lib/libjpeg.a"
  "googletest lib/libgmock.a"
)

todo=()
for entry in "${libraries[@]}"; do
  read -r package marker <<<"$entry"
  [ -e "$prefix/$marker" ] || todo+=("$package")
done
if [ ${#todo[@]} -eq 0 ]; then
  exit 0
fi

# The private apt state: Debian's source lists for this release, read with the archive's key.
apt_dir=$root/apt
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/state" "$root/src"
cat >"$apt_dir/sources.list" <<SOURCES
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $codename-security main
SOURCES
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/no-parts"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1"
)
if [ -z "$(ls "$apt_dir/lists" | grep -v partial || true)" ]; then
  echo "== Debian source lists for $codename (private apt state in $apt_dir)"
  apt-get "${apt_options[@]}" update -qq
fi

cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
       -DCMAKE_INSTALL_PREFIX="$prefix" -DQVD_WINDOWS_DEPS="$prefix")

# Unpacks the newest source of a package that the archive serves (Debian's patches applied) and
# prints its directory. A version the lists name may be missing from a mirror: the next older
# one is tried.
unpack() {
  local dir=$root/src/$1 version
  for version in $(apt-cache "${apt_options[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -u -r -V); do
    rm -rf "$dir"
    mkdir -p "$dir"
    if (cd "$dir" && apt-get "${apt_options[@]}" source -qq "$1=$version" >"$dir.log" 2>&1); then
      find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
      return 0
    fi
  done
  cat "$dir.log" >&2
  return 1
}

for package in "${todo[@]}"; do
  echo "== $package: from Debian's source package, for Windows"
  source_dir=$(unpack "$package")
  build=$root/build/$package
  rm -rf "$build"
  mkdir -p "$root/build"
  case $package in
    libpng1.6)
      cmake -S "$source_dir" -B "$build" "${cross[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
        -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_EXECUTABLES=ON >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
      ;;
    libjpeg-turbo)
      # No SIMD: its assembler sources need nasm, and the tool decodes no JPEG where speed matters.
      cmake -S "$source_dir" -B "$build" "${cross[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF \
        -DWITH_TURBOJPEG=OFF >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
      ;;
    googletest)
      cmake -S "$source_dir" -B "$build" "${cross[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
        >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
      ;;
  esac
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -n 60 "$build.log"; exit 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -n 60 "$build.log"; exit 1; }

  if [ "$package" = libjpeg-turbo ]; then
    # JUCE defines JPEG_INTERNALS before it reads jpeglib.h, which then reads jpegint.h: a header
    # libjpeg-turbo keeps to itself.
    cp "$source_dir/jpegint.h" "$prefix/include/"
    # JUCE reads jpeglib.h inside a namespace of its own and names jpeglibNamespace::boolean,
    # but jconfig.h leaves boolean to the global typedef of Windows' rpcndr.h when that was read
    # first (as it is in JUCE's sources). Declared always, the same type in either scope.
    sed -i 's|^#ifndef __RPCNDR_H__.*$|#if 1 /* boolean declared in the including scope too */|' \
      "$prefix/include/jconfig.h"
  fi
done
echo "== Windows libraries in $prefix"
