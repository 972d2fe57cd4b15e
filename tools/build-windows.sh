#!/usr/bin/env bash
# Cross-builds the tool for 64-bit Windows in Release (build-win/) and writes
# dist/korven-update-tool-windows-x64.zip holding korven-update-tool.exe and NOTICES.txt. Installs
# missing Debian packages and builds the libraries Debian has no MinGW build of first. The .exe
# carries the C++, GCC and thread runtimes inside; the script checks that it needs only Windows'
# own DLLs. NOTICES.txt holds the notices and licences of everything linked into the .exe,
# gathered from what the linker took (tools/windows-notices.sh); a notice missing fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/deps-windows.sh
./tools/build-windows-deps.sh

build=build-win
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQVD_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target korven-update-tool
exe=$build/korven-update-tool.exe

# Every DLL the .exe imports must come with Windows itself.
system_dlls='^(advapi32|comdlg32|dxgi|gdi32|imm32|kernel32|msvcrt|ole32|oleaut32|shell32|shlwapi|user32|version|wininet|winmm|ws2_32|wsock32)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p')
foreign=$(echo "$imports" | tr 'A-Z' 'a-z' | grep -Ev "$system_dlls" || true)
if [ -n "$foreign" ]; then
  echo "korven-update-tool.exe needs DLLs that Windows does not have: $foreign" >&2
  exit 1
fi
echo "Imported DLLs (all Windows' own): $(echo "$imports" | tr '\n' ' ')"

./tools/windows-notices.sh "$build" "$build/NOTICES.txt"

mkdir -p dist
zip=$PWD/dist/korven-update-tool-windows-x64.zip
rm -f "$zip"
(cd "$build" && cmake -E tar cf "$zip" --format=zip korven-update-tool.exe NOTICES.txt)
echo "Wrote dist/korven-update-tool-windows-x64.zip"
