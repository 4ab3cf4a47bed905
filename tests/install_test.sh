#!/bin/sh
# Installs a build into a staging directory under a prefix with a blank in it, checks what
# landed where (the menu entry with desktop-file-validate and the manual pages, English and Russian, with man where
# they are installed), then uninstalls it from the manifest and checks that everything is gone.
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
[ -f "$root/share/metainfo/com.tamrisk.linvar.metainfo.xml" ] || fail "metainfo not installed"
unit="$root/share/systemd/user/linvar.service"
[ -f "$unit" ] || fail "user service not installed"
grep -qx 'ExecStart="/opt/my linvar/bin/linvar" --no-window' "$unit" || fail "ExecStart line: $(grep ^ExecStart= "$unit")"
grep -qx 'Type=notify' "$unit" || fail "service type"
grep -qx 'Restart=on-failure' "$unit" || fail "restart rule"
grep -q '^ExecReload=.*-HUP' "$unit" || fail "reload line"
if command -v systemd-analyze > /dev/null; then
  # As installed, but pointing at the staged program; systemd-analyze warns about a bad
  # line and still succeeds, so any output fails too. A user manager wants a runtime
  # directory of its own.
  mkdir -p "$stage/verify" "$stage/runtime"
  chmod 0700 "$stage/runtime"
  sed "s|^ExecStart=\"/opt/|ExecStart=\"$stage/opt/|" "$unit" > "$stage/verify/linvar.service"
  verified=$(cd "$stage/verify" && XDG_RUNTIME_DIR="$stage/runtime" \
             systemd-analyze --user --man=no verify ./linvar.service 2>&1) ||
    fail "systemd-analyze verify: $verified"
  [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
else
  echo "systemd-analyze not installed: the user service's format is not cross-checked"
fi
page="$root/share/man/man1/linvar.1"
[ -f "$page" ] || fail "manual page not installed"
grep -q '^\.TH LINVAR 1 .*"linvar [0-9]' "$page" || fail "manual page version: $(grep '^\.TH' "$page")"
for section in NAME SYNOPSIS OPTIONS FILES PORTS "EXIT STATUS"; do
  grep -q "^\.SH \"*$section\"*\$" "$page" || fail "manual page has no $section section"
done
page_ru="$root/share/man/ru/man1/linvar.1"
[ -f "$page_ru" ] || fail "Russian manual page not installed"
for section in ИМЯ ОБЗОР ПАРАМЕТРЫ ФАЙЛЫ ПОРТЫ "КОД ВОЗВРАТА"; do
  grep -q "^\.SH \"*$section\"*\$" "$page_ru" || fail "Russian manual page has no $section section"
done
[ -f "$root/share/doc/linvar/README.md" ] || fail "README not installed"
[ -f "$root/share/doc/linvar/examples/settings.reg" ] || fail "example settings not installed"
if command -v man > /dev/null; then
  for p in "$page" "$page_ru"; do
    warnings=$(man --warnings -l "$p" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "man --warnings $p: $warnings"
  done
else
  echo "man not installed: the manual page's format is not cross-checked"
fi
grep -qx "$prefix/bin/linvar" "$build/install_manifest.txt" || fail "manifest does not list the program"

DESTDIR="$stage" cmake -DMANIFEST="$build/install_manifest.txt" -P "$src/dist/uninstall.cmake" > /dev/null
left=$(find "$stage/opt" -type f | wc -l)
[ "$left" -eq 0 ] || fail "uninstall left $left files: $(find "$stage/opt" -type f)"
echo "install and uninstall: ok"
