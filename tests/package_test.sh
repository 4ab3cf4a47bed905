#!/bin/sh
# Checks the Debian package that `make deb` made, without installing it: its name and fields,
# its files with their owners and modes, Depends against the libraries the program links,
# lintian (no error, no warning), and the program, manual page, menu entry, metainfo and user
# unit as they are in it, each carrying the project's version where it has one.
#   package_test.sh BUILD_DEB_DIR
set -eu
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
arch=$(dpkg --print-architecture)
deb="$build/linvar_${version}_${arch}.deb"
[ -f "$deb" ] || fail "$deb not made: $(ls "$build"/*.deb 2>/dev/null || echo none)"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = linvar ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the project is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"

# Every file, with its owner and mode; folders 0755 root/root.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3 > "$stage/contents"
grep '/$' "$stage/contents" | grep -v '^drwxr-xr-x root/root ' && fail "a folder's mode or owner"
grep -v '/$' "$stage/contents" > "$stage/files" || true
cat > "$stage/expected" <<EOF
-rwxr-xr-x root/root ./usr/bin/linvar
-rw-r--r-- root/root ./usr/lib/systemd/user/linvar.service
-rw-r--r-- root/root ./usr/share/applications/linvar.desktop
-rw-r--r-- root/root ./usr/share/doc/linvar/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/linvar/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/linvar/copyright
-rw-r--r-- root/root ./usr/share/doc/linvar/examples/settings.reg
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/linvar.svg
-rw-r--r-- root/root ./usr/share/man/man1/linvar.1.gz
-rw-r--r-- root/root ./usr/share/man/ru/man1/linvar.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/com.tamrisk.linvar.metainfo.xml
EOF
diff -u "$stage/expected" "$stage/files" || fail "the package's files differ from the list above"

# Reproducible: every time in the package, of each file and each archive member, is the
# newest changelog entry's (make deb's SOURCE_DATE_EPOCH), none the time it was made.
epoch=$(dpkg-parsechangelog -l "$(dirname "$0")/../dist/changelog" -STimestamp)
stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M')
times=$( (dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time;
          dpkg-deb --ctrl-tarfile "$deb" | TZ=UTC tar -tv --full-time) |
        awk '{ print $4, substr($5, 1, 5) }' | sort -u)
[ "$times" = "$stamp" ] || fail "times in the package other than $stamp: $times"
TZ=UTC ar tv "$deb" | grep -v " $(TZ=UTC date -d "@$epoch" '+%b %e %H:%M %Y') " &&
  fail "an archive member not dated $stamp"

dpkg-deb -x "$deb" "$stage/root"
root="$stage/root"

# Depends names the package of every library the program links, and nothing for building.
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends"
echo "$depends, $(field Recommends)," | grep -q -- '-dev[ ,]' && fail "a build package: $depends"
# The package that holds a library, under either name of a merged /usr.
packageof() {
  for p in "$1" "${1#/usr}" "/usr$1"; do
    owner=$(dpkg -S "$p" 2>/dev/null | sed -n '1s/^\([^:]*\):.*/\1/p')
    [ -z "$owner" ] || { echo "$owner"; return 0; }
  done
}
ldd "$root/usr/bin/linvar" > "$stage/ldd"
needed=$(objdump -p "$root/usr/bin/linvar" | awk '$1 == "NEEDED" { print $2 }')
[ -n "$needed" ] || fail "the program links no library"
for soname in $needed; do
  # "libX.so.N => /path (...)", or the loader's own "/path (...)".
  lib=$(awk -v s="$soname" '$1 == s && $2 == "=>" { print $3 } $1 ~ ("/" s "$") { print $1 }' \
        "$stage/ldd")
  [ -n "$lib" ] || fail "ldd does not find $soname"
  pkg=$(packageof "$lib")
  [ -n "$pkg" ] || fail "$lib belongs to no installed package"
  echo ", $depends," | grep -q ", $pkg[ ,]" || fail "Depends lacks $pkg ($lib): $depends"
done

# lintian's errors and warnings fail; its informational tags do not.
lintian --fail-on error,warning "$deb" > "$stage/lintian" 2>&1 ||
  fail "lintian: $(grep -v 'running with root privileges' "$stage/lintian")"

env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/linvar" --version \
  > "$stage/version" || fail "linvar --version failed"
[ "$(cat "$stage/version")" = "linvar $version" ] || fail "--version: $(cat "$stage/version")"

page="$root/usr/share/man/man1/linvar.1.gz"
gzip -dc "$page" | grep -q "^\.TH LINVAR 1 \"[A-Z][a-z]* [0-9]*\" \"linvar $version\"" ||
  fail "manual page heading: $(gzip -dc "$page" | grep '^\.TH')"
warnings=$(man --warnings -l "$page" 2>&1 > /dev/null)
[ -z "$warnings" ] || fail "man --warnings: $warnings"
# The Russian page beside it, found by man for the Russian language.
page_ru="$root/usr/share/man/ru/man1/linvar.1.gz"
gzip -dc "$page_ru" | grep -q "^\.TH LINVAR 1 \"[0-9-]*\" \"linvar $version\"" ||
  fail "Russian manual page heading: $(gzip -dc "$page_ru" | grep '^\.TH')"
warnings=$(man --warnings -l "$page_ru" 2>&1 > /dev/null)
[ -z "$warnings" ] || fail "man --warnings (ru): $warnings"
MANPATH="$root/usr/share/man" MANWIDTH=80 man -L ru linvar > "$stage/man-ru" 2>&1 ||
  fail "man -L ru linvar: $(cat "$stage/man-ru")"
grep -q "^ОПИСАНИЕ" "$stage/man-ru" || fail "man -L ru linvar is not the Russian page"
MANPATH="$root/usr/share/man" MANWIDTH=80 LANGUAGE=en man -L en linvar > "$stage/man-en" 2>&1 ||
  fail "man -L en linvar: $(cat "$stage/man-en")"
grep -q "^DESCRIPTION" "$stage/man-en" || fail "man -L en linvar is not the English page"

# The README, and the example settings file read by the program without a single problem
# (an unknown value, a bad type or a number out of range would be reported on stderr, where
# the one line that says why nothing runs is the only one).
gzip -dc "$root/usr/share/doc/linvar/README.md.gz" | head -n 1 | grep -qx '# LINVAR' ||
  fail "README.md.gz is not the README"
example="$root/usr/share/doc/linvar/examples/settings.reg"
grep -qi 'SecretWord"\|MirvoID"' "$example" && fail "the example holds a secret word"
mkdir -p "$stage/home/config/linvar" "$stage/home/runtime"
chmod 0700 "$stage/home/runtime"
cp "$example" "$stage/home/config/linvar/settings.reg"
chmod 0600 "$stage/home/config/linvar/settings.reg"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$stage/home/config" \
  XDG_RUNTIME_DIR="$stage/home/runtime" XDG_STATE_HOME="$stage/home/state" \
  "$root/usr/bin/linvar" --no-window > "$stage/example.out" 2> "$stage/example.err" || true
[ "$(wc -l < "$stage/example.err")" -eq 1 ] ||
  fail "the example settings file: $(cat "$stage/example.err")"
grep -q 'ни один канал не включен' "$stage/example.err" ||
  fail "the example settings file was not read: $(cat "$stage/example.err")"
[ ! -s "$stage/example.out" ] || fail "the example settings file: $(cat "$stage/example.out")"
cmp -s "$example" "$stage/home/config/linvar/settings.reg" || fail "the example was rewritten"

entry="$root/usr/share/applications/linvar.desktop"
grep -qx 'Exec=/usr/bin/linvar' "$entry" || fail "Exec line: $(grep ^Exec= "$entry")"
desktop-file-validate "$entry" || fail "desktop-file-validate"

metainfo="$root/usr/share/metainfo/com.tamrisk.linvar.metainfo.xml"
# The metainfo, and the menu entry and icon it names, as a software centre reads the tree.
appstreamcli validate-tree --no-net --pedantic "$root" > "$stage/appstream" 2>&1 ||
  fail "appstreamcli validate-tree: $(cat "$stage/appstream")"
grep -q "<id>com.tamrisk.linvar</id>" "$metainfo" || fail "metainfo id"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$metainfo" ||
  fail "metainfo release: $(grep '<release ' "$metainfo")"
grep -q '<summary xml:lang="ru">' "$metainfo" || fail "metainfo has no Russian summary"
grep -q '<launchable type="desktop-id">linvar.desktop</launchable>' "$metainfo" ||
  fail "metainfo names no menu entry"

# The unit as packaged, pointing at the unpacked program; any output of verify fails too.
unit="$root/usr/lib/systemd/user/linvar.service"
grep -qx 'ExecStart=/usr/bin/linvar --no-window' "$unit" ||
  fail "ExecStart line: $(grep ^ExecStart= "$unit")"
mkdir -p "$stage/verify" "$stage/runtime"
chmod 0700 "$stage/runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" > "$stage/verify/linvar.service"
verified=$(cd "$stage/verify" && XDG_RUNTIME_DIR="$stage/runtime" \
           systemd-analyze --user --man=no verify ./linvar.service 2>&1) ||
  fail "systemd-analyze verify: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify: $verified"

gzip -dc "$root/usr/share/doc/linvar/changelog.gz" | head -n 1 | grep -q "^linvar ($version) " ||
  fail "changelog's newest entry is not $version"
echo "package $(basename "$deb"): ok"
