#!/usr/bin/env bash
# Writes the NOTICES.txt that goes beside korven-update-tool.exe, gathered from exactly what the
# linker put into the .exe, then checks it. Fails when a notice it needs is missing.
#
#   tools/windows-notices.sh BUILD_DIR OUTPUT
#
# BUILD_DIR holds the .exe, its link log (BUILD_DIR/korven-update-tool.link.log, the linker's
# account of every file it read and every archive member it took; see cmake/link-with-log.sh)
# and compile_commands.json. Each linked file is traced to where it came from:
# - an archive member or object of the build itself: to the source it was compiled from, through
#   compile_commands.json; the project's own sources need no notice, a source from a Debian
#   package (JUCE's modules) is that package's;
# - a library that tools/build-windows-deps.sh built from a Debian source package: to that
#   package, through its install manifest; its notice is the source's debian/copyright;
# - anything else: to the Debian package that installed it (dpkg -S); its notice is
#   /usr/share/doc/<package>/copyright.
# Each component's section holds its whole copyright file; every licence those files refer to in
# /usr/share/common-licenses follows once, in full, at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath -s "$1")
output=$2
exe=$build/korven-update-tool.exe
log=$build/korven-update-tool.link.log
commands=$build/compile_commands.json
source_root=$(realpath .)
deps_root=$(realpath -m build-win-deps)

fail() {
  echo "windows-notices: $*" >&2
  exit 1
}

[ -f "$exe" ] || fail "no $exe"
[ -f "$log" ] || fail "no link log $log: link the .exe again (cmake/link-with-log.sh writes it)"
[ "$exe" -nt "$log" ] && fail "$log is older than the .exe it should describe"
[ -f "$commands" ] || fail "no $commands"

# ---- What the linker took -------------------------------------------------------------------
# "Reading <path>" names every input; "Loaded <archive>(<member>) for <symbol>" each member taken.
declare -A input_path=() # base name -> path as the linker read it
while IFS= read -r path; do
  name=$(basename "$path")
  if [ -n "${input_path[$name]:-}" ] && [ "${input_path[$name]}" != "$path" ]; then
    fail "two inputs named $name: ${input_path[$name]} and $path"
  fi
  input_path[$name]=$path
done < <(sed -n 's/^[^ ]*ld\.lld: Reading \([^()]*\)$/\1/p' "$log")
[ ${#input_path[@]} -gt 0 ] || fail "$log lists no input: was the .exe linked with --verbose?"

declare -A members=() # archive base name -> its members taken, one a line
while IFS=$'\t' read -r archive member; do
  members[$archive]+="$member"$'\n'
done < <(sed -n 's/^[^ ]*ld\.lld: Loaded \([^ (]*\)(\([^)]*\)) for .*$/\1\t\2/p' "$log")

# Plain objects are always linked; archives only when a member was taken.
linked=()
for name in "${!input_path[@]}"; do
  case $name in
    *.a) [ -n "${members[$name]:-}" ] && linked+=("$name") ;;
    *) linked+=("$name") ;;
  esac
done
for archive in "${!members[@]}"; do
  [ -n "${input_path[$archive]:-}" ] || fail "member of $archive taken, but the linker never read $archive"
done

# ---- Where each came from -------------------------------------------------------------------
# Each component, keyed by its copyright file (several packages may share one, as GCC's do).
declare -A component_packages=() component_items=() component_copyright=()
copyright_files=()

add_item() { # copyright file, package line, linked item[, how the file is named in the notice]
  if [ -z "${component_packages[$1]+set}" ]; then
    copyright_files+=("$1")
    component_packages[$1]=""
    component_copyright[$1]=${4:-$1}
  fi
  case $'\n'"${component_packages[$1]}" in
    *$'\n'"$2"$'\n'*) ;;
    *) component_packages[$1]+="$2"$'\n' ;;
  esac
  component_items[$1]+="$3"$'\n'
}

debian_package_of() { # path -> "package version" of the installed package that holds it
  local path=$1 owner package
  for candidate in "$(realpath -m -s "$path")" "$(realpath -m "$path")"; do
    if owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1); then
      package=${owner%%: *}
      package=${package%%,*}
      package=${package%%:*}
      echo "$package $(dpkg-query -W -f '${Version}' "$package")"
      return 0
    fi
  done
  return 1
}

copyright_of_package() { # package -> its copyright file
  local file=/usr/share/doc/$1/copyright
  [ -f "$file" ] || fail "package $1 has no $file"
  realpath "$file"
}

# The licence that a machine-readable copyright file gives one file of the package: the last
# Files stanza whose pattern matches the file's path (or its end, since the patterns are
# relative to the source tree and the path is where Debian installed the file).
licence_in_copyright() { # copyright file, path
  local pattern licence found=""
  while IFS=$'\t' read -r pattern licence; do
    # shellcheck disable=SC2053 # the pattern is a glob
    if [[ $2 == $pattern || $2 == */$pattern ]]; then
      found=$licence
    fi
  done < <(awk '
    /^Files:/ { in_files = 1; patterns = substr($0, 7); next }
    in_files && /^[ \t]/ { patterns = patterns " " $0; next }
    { in_files = 0 }
    /^License:/ && patterns != "" {
      licence = substr($0, 9); gsub(/^[ \t]+|[ \t]+$/, "", licence)
      n = split(patterns, list, /[ \t]+/)
      for (i = 1; i <= n; ++i) if (list[i] != "") print list[i] "\t" licence
      patterns = ""
    }
    /^$/ { patterns = "" }
  ' "$1")
  echo "${found:-(not stated)}"
}

# Objects of the build: object path (relative to the build directory) -> source.
declare -A object_source=()
while read -r object source; do
  object_source[$object]=$source
done < <(sed -n 's/.* -o \([^ ]*\) -c \([^ "]*\)",\{0,1\}$/\1 \2/p' "$commands")

from_build_source() { # source file compiled into the .exe, linked item
  local source
  source=$(realpath -m "$1")
  case $source in
    "$source_root"/* | "$build"/*) return 0 ;; # the project's own, or generated from it
  esac
  local package copyright
  package=$(debian_package_of "$source") || fail "$source (compiled into the .exe) comes from no Debian package"
  copyright=$(copyright_of_package "${package%% *}")
  add_item "$copyright" "Debian package: $package" "$source ($(licence_in_copyright "$copyright" "$source"))"
}

from_built_dependency() { # library under build-win-deps, linked item
  local path manifest package dir copyright version
  path=$(realpath "$1")
  manifest=$(grep -l -x -F "$path" "$deps_root"/build/*/install_manifest.txt 2>/dev/null | head -n 1) \
    || fail "$path is in $deps_root but no install manifest there lists it"
  package=$(basename "$(dirname "$manifest")")
  dir=$(find "$deps_root/src/$package" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  copyright=$dir/debian/copyright
  [ -n "$dir" ] && [ -f "$copyright" ] || fail "no debian/copyright in the source of $package under $deps_root/src"
  version=$(sed -n 's/^Version: //p' "$deps_root/src/$package"/*.dsc | head -n 1)
  add_item "$(realpath "$copyright")" "Debian source package: $package $version (built for Windows from it)" "$2" \
    "debian/copyright of the source package $package $version"
}

for name in "${linked[@]}"; do
  path=${input_path[$name]}
  case $path in /*) ;; *) path=$build/$path ;; esac
  path=$(realpath -m -s "$path")
  [ -e "$path" ] || fail "$path, which the linker read, is gone"
  real=$(realpath "$path")
  case $path in "$build"/*) real=$path ;; esac
  case $real in
    "$build"/*)
      relative=${real#"$build"/}
      if [[ $name == *.a ]]; then
        target=${name#lib}
        target=${target%.a}
        while IFS= read -r member; do
          [ -n "$member" ] || continue
          source=""
          for object in "${!object_source[@]}"; do
            case $object in
              CMakeFiles/"$target".dir/*/"$member" | CMakeFiles/"$target".dir/"$member") source=${object_source[$object]} ;;
            esac
          done
          [ -n "$source" ] || fail "no source known for $member of $relative"
          from_build_source "$source" "$member"
        done <<<"${members[$name]}"
      else
        source=${object_source[$relative]:-}
        [ -n "$source" ] || fail "no source known for $relative"
        from_build_source "$source" "$relative"
      fi
      ;;
    "$deps_root"/*)
      from_built_dependency "$real" "$name"
      ;;
    *)
      package=$(debian_package_of "$real") || fail "$real (linked into the .exe) comes from no Debian package"
      add_item "$(copyright_of_package "${package%% *}")" "Debian package: $package" "$name"
      ;;
  esac
done

# ---- The file -------------------------------------------------------------------------------
component_name() { # package lines of a component -> the name the file gives it
  case ${1#*: } in
    juce-modules-source*) echo "JUCE" ;;
    libpng1.6*) echo "libpng" ;;
    libjpeg-turbo*) echo "libjpeg-turbo" ;;
    libz-mingw-w64*) echo "zlib" ;;
    mingw-w64-*) echo "MinGW-w64 runtime and winpthreads" ;;
    gcc-mingw-w64-* | g++-mingw-w64-*) echo "GCC runtime (libgcc, libstdc++)" ;;
    *) local first=${1#*: }; echo "${first%% *}" ;;
  esac
}

mapfile -t sorted < <(for file in "${copyright_files[@]}"; do
  printf '%s\t%s\n' "$(component_name "${component_packages[$file]}")" "$file"
done | sort -f)

# Every licence text the copyright files point at, once each: GPL and LGPL are links to the
# latest version, and are named by both.
mapfile -t licence_names < <(for file in "${copyright_files[@]}"; do
  grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*' "$file" | sed 's|.*/||; s/\.*$//'
done | sort -u)
declare -A licence_text_names=()
licence_texts=()
for name in "${licence_names[@]}"; do
  [ -f "/usr/share/common-licenses/$name" ] || fail "a copyright file refers to /usr/share/common-licenses/$name, which is missing"
  text=$(realpath "/usr/share/common-licenses/$name")
  if [ -z "${licence_text_names[$text]+set}" ]; then
    licence_texts+=("$text")
    licence_text_names[$text]=$(basename "$text")
  fi
  [ "$name" = "$(basename "$text")" ] || licence_text_names[$text]+=", referred to as $name"
done

# The program as a whole takes the GPL-3 of what it links under GPL-3.
gpl3_items=$(for file in "${copyright_files[@]}"; do printf '%s' "${component_items[$file]}"; done \
  | sed -n 's/ (GPL-3)$//p' | sed 's|.*/||' | sort -u | sed 's/^/  /')
[ -n "$gpl3_items" ] || fail "nothing linked is GPL-3 any more: the licence statement of NOTICES.txt and the README no longer holds"

rule=$(printf '=%.0s' {1..78})
line=$(printf -- '-%.0s' {1..78})
{
  echo "KORVEN Update Tool for Windows: notices of the software in korven-update-tool.exe"
  echo
  echo "korven-update-tool.exe contains the components below, linked into it when it was built."
  echo "Each section names what of the component was linked and gives the Debian copyright file"
  echo "it came with, whole. The licence texts those files refer to follow at the end."
  echo
  echo "The program is distributed under the terms of the GNU General Public License, version 3"
  echo "(its text is at the end), since it links parts of JUCE that Debian's package licenses"
  echo "under GPL-3:"
  echo "$gpl3_items"
  echo "The other components' licences allow that."
  echo
  echo "Components:"
  for entry in "${sorted[@]}"; do echo "  ${entry%%$'\t'*}"; done
  echo "Licence texts:"
  for text in "${licence_texts[@]}"; do echo "  ${licence_text_names[$text]}"; done
  for entry in "${sorted[@]}"; do
    file=${entry#*$'\t'}
    echo
    echo "$rule"
    echo "${entry%%$'\t'*}"
    printf '%s' "${component_packages[$file]}"
    echo "Copyright file: ${component_copyright[$file]}"
    echo "Linked into the .exe:"
    sort -u <<<"${component_items[$file]}" | sed '/^$/d; s/^/  /'
    echo "$line"
    cat "$file"
  done
  for text in "${licence_texts[@]}"; do
    echo
    echo "$rule"
    echo "Licence text: ${licence_text_names[$text]}"
    echo "$line"
    cat "$text"
  done
} >"$output"

# ---- The check ------------------------------------------------------------------------------
# What the .exe is known to link, each with words of its own notice; a component missing, or a
# notice without them, fails the build. GoogleTest goes only into the tests.
expected=(
  "JUCE|Raw Material Software Ltd"
  "JUCE|License: ISC"
  "libpng|Here is the copyright and license for libpng"
  "libjpeg-turbo|Independent JPEG Group"
  "zlib|Jean-loup Gailly and Mark Adler"
  "MinGW-w64 runtime and winpthreads|mingw-w64-libraries/winpthreads"
  "GCC runtime (libgcc, libstdc++)|GCC RUNTIME LIBRARY EXCEPTION"
)
section() { # component name -> its section of the output
  awk -v name="$1" -v rule="$rule" '
    $0 == rule { getline title; inside = (title == name); if (inside) print title; next }
    inside { print }
  ' "$output"
}
for entry in "${expected[@]}"; do
  name=${entry%%|*}
  words=${entry#*|}
  text=$(section "$name")
  [ -n "$text" ] || fail "$output names no component \"$name\""
  grep -q -F -- "$words" <<<"$text" || fail "the notice of $name in $output lacks \"$words\""
done
if grep -q -i -E '^Debian (source )?package: googletest' "$output"; then
  fail "$output lists GoogleTest, which only the tests link"
fi
# Each licence text a notice refers to is there whole.
for name in "${licence_names[@]}"; do
  perl -e 'local $/; open my $a, "<", $ARGV[0] or die; open my $b, "<", $ARGV[1] or die;
           exit(index(<$a>, <$b>) >= 0 ? 0 : 1)' "$output" "/usr/share/common-licenses/$name" \
    || fail "$output lacks the text of /usr/share/common-licenses/$name"
done
echo "Wrote $output: ${#sorted[@]} components, ${#licence_texts[@]} licence texts"
