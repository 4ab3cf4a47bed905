#!/bin/sh
# Installs a build into a staging directory under a prefix with a blank in it, checks what
# landed where (and the menu entry with desktop-file-validate where it is installed), then
# uninstalls it from the manifest and checks that everything is gone.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix="/opt/my linvar"
root="$stage$prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" > "$stage/install.log"

[ -x "$root/bin/linvar" ] || fail "program not installed"
[ -f "$root/share/icons/hicolor/scalable/apps/linvar.svg" ] || fail "icon not installed"
entry="$root/share/applications/linvar.desktop"
[ -f "$entry" ] || fail "menu entry not installed"
grep -qx 'Exec="/opt/my linvar/bin/linvar"' "$entry" || fail "Exec line: $(grep ^Exec= "$entry")"
grep -qx 'Categories=Utility;' "$entry" || fail "category"
grep -qx 'Name=LINVAR' "$entry" || fail "English name"
grep -q '^GenericName\[ru\]=' "$entry" || fail "Russian name"
grep -qx 'Icon=linvar' "$entry" || fail "icon name"
if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate"
else
  echo "desktop-file-validate not installed: the entry's format is not cross-checked"
fi
grep -qx "$prefix/bin/linvar" "$build/install_manifest.txt" || fail "manifest does not list the program"

DESTDIR="$stage" cmake -DMANIFEST="$build/install_manifest.txt" -P "$src/dist/uninstall.cmake" > /dev/null
left=$(find "$stage/opt" -type f | wc -l)
[ "$left" -eq 0 ] || fail "uninstall left $left files: $(find "$stage/opt" -type f)"
echo "install and uninstall: ok"
