#!/usr/bin/env bash
# Installs the build tree into a fresh prefix as an unprivileged user (when run as root), the way
# `cmake --install BUILD --prefix PREFIX --strip` does, and checks what lands where: exactly the
# shipped files, all inside the prefix, stripped, and programs that find each other and their data
# from there. Arguments: BUILD PROGRAM_DIR ADDON_DIR DATA_DIR POLKIT_DIR DOC_DIR (all but the first
# relative to the prefix).
set -euo pipefail

build=$1 programs=$2 addons=$3 data=$4 polkit=$5 docs=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/home/.local
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$scratch"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$scratch/home")
  # A build tree inside a private folder (root's home) cannot be read by another user.
  if ! "${as_user[@]}" test -r "$build/cmake_install.cmake"; then
    echo "note: user 65534 cannot read $build; installing as root"
    as_user=()
  fi
fi

# The top-level install script writes its manifest into the build tree, which is the developer's
# own; this copy writes it into the scratch folder instead, and runs everything else unchanged.
sed "s|\"$build/\${CMAKE_INSTALL_MANIFEST}\"|\"$scratch/\${CMAKE_INSTALL_MANIFEST}\"|" \
  "$build/cmake_install.cmake" > "$scratch/install.cmake"
install_into() {  # PREFIX [COMPONENT]
  local component=()
  [ $# -gt 1 ] && component=(-DCMAKE_INSTALL_COMPONENT="$2")
  "${as_user[@]}" cmake -DCMAKE_INSTALL_PREFIX="$1" -DCMAKE_INSTALL_DO_STRIP=1 "${component[@]}" \
    -DCMAKE_INSTALL_CONFIG_NAME=RelWithDebInfo -P "$scratch/install.cmake" > "$scratch/install.log" 2>&1
}
if ! install_into "$prefix"; then
  cat "$scratch/install.log"
  fail "the unprivileged install failed"
fi

expected=$(sort <<LIST
$addons/VondrelNotesWidgetReload.node
$addons/vondrel_access_lock.node
$addons/vondrel_native_passkey.node
$data/icon.png
$data/tessdata/deu.traineddata
$data/tessdata/eng.traineddata
$polkit/com.vondrel.notes.unlock.policy
$programs/VondrelCalendarHelper
$programs/VondrelNotesIntents
$programs/VondrelNotesWidget
$programs/VondrelNotesWidgetBridge
$programs/libvondrel-calendar-eds.so
$programs/libvondrel-desktop.so
$programs/libvondrel-keyring.so
$programs/vondrel-native-ocr
$docs/changelog.gz
$docs/copyright
etc/xdg/autostart/vondrel-notes-widgets.desktop
lib/systemd/user/vondrel-notes-widgets.service
LIST
)
actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
if grep -v "^$prefix/" "$scratch/install_manifest.txt"; then fail "the manifest names files outside the prefix"; fi

for file in "$prefix/$programs"/* "$prefix/$addons"/*; do
  if readelf -S "$file" | grep -qE '\.debug_info|\.symtab'; then fail "$file is not stripped"; fi
done
for program in "$prefix/$programs"/*; do
  name=$(basename "$program")
  [ "$("$program" --version)" = "$("$build/bin/$name" --version)" ] || fail "$name --version from the prefix"
done

# The widget host finds its logo in the data folder relative to its own: the same drawing as the
# build tree's, and a different one once the installed logo is gone.
store=$scratch/store
draw() { VONDREL_NOTES_WIDGET_DIR=$store "$1" render --kind VondrelNotesTasksWidget --out "$2" --now 2025-03-14T08:30:00Z; }
draw "$build/bin/VondrelNotesWidget" "$scratch/build.png"
draw "$prefix/$programs/VondrelNotesWidget" "$scratch/installed.png"
cmp -s "$scratch/build.png" "$scratch/installed.png" || fail "the installed widget host draws another logo than the build tree's"
rm "$prefix/$data/icon.png"
draw "$prefix/$programs/VondrelNotesWidget" "$scratch/no-logo.png"
if cmp -s "$scratch/installed.png" "$scratch/no-logo.png"; then fail "the installed widget host did not read the installed logo"; fi

# One component alone: the runtime without the polkit action.
if install_into "$scratch/runtime-only" runtime; then
  [ ! -e "$scratch/runtime-only/$polkit" ] || fail "the runtime component installs the polkit action"
  [ -x "$scratch/runtime-only/$programs/VondrelNotesWidgetBridge" ] || fail "the runtime component lacks the bridge"
else
  cat "$scratch/install.log"
  fail "the runtime component's install failed"
fi

[ "$failures" -eq 0 ] && echo "install layout: all checks passed"
exit "$failures"
