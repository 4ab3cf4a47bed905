#!/bin/sh
# Installs on Debian 12 what one make target needs, and nothing more: sh scripts/deps.sh TARGET,
# TARGET one of build (make build, run, install), deb, package-check, format, fuzz, test,
# bench, screenshots.
# As root it installs what is missing with apt-get; as another user it prints the line to run.
# A package belongs to one list below; add a test tool to TEST and nothing else changes.
set -eu

# Building and running the program; fonts-dejavu-core: a font with Cyrillic for the window;
# qt6-translations-l10n: Qt's own buttons and reasons in Russian (the package recommends it).
BUILD="cmake g++ make pkg-config qt6-base-dev qt6-svg-dev libsodium-dev qt6-translations-l10n fonts-dejavu-core"
# make deb: dpkg-buildflags and dpkg-shlibdeps (the package's Depends), which CPack runs on
# what file says is ELF.
DEB="dpkg-dev file"
FORMAT="clang-format"
# The fuzz targets: clang and its runtime libraries.
FUZZ="clang libclang-rt-14-dev"
# The package's checks: desktop-file-validate, man --warnings, systemd-analyze (installing
# systemd starts nothing in a container), lintian, appstreamcli.
PACKAGE_CHECK="desktop-file-utils man-db systemd lintian appstream"
# The suite's peers: pyserial and socat as local programs and RFC 2217 peers, ser2net's
# program and sredird as real RFC 2217 peers (ser2net also over TLS), Debian's telnet as a
# console client, iproute2 for network namespaces, gio for the autostart entry, openssl: the
# TLS tests make their certificates and run s_client as a peer.
TEST="python3 python3-serial socat ser2net sredird telnet libglib2.0-bin iproute2 openssl"
# The benchmark: socat to compare with, its window hidden in a tray (Xvfb, trayer).
BENCH="socat xvfb trayer"
# scripts/screenshots.sh: its own X server and session bus, controls found by their
# accessible names over AT-SPI (pyatspi), windows found by title and saved (xdotool, import).
SCREENSHOTS="xvfb xauth dbus-daemon at-spi2-core python3-pyatspi xdotool imagemagick"
# Packages whose installation enables and starts a service of theirs, wanted here only for
# their program: installed without starting it, and left disabled.
NO_SERVICE="ser2net"

case "${1:-}" in
build | run) PKGS="$BUILD" ;;
deb) PKGS="$BUILD $DEB" ;;
package-check) PKGS="$BUILD $DEB $PACKAGE_CHECK" ;;
format) PKGS="$FORMAT" ;;
fuzz) PKGS="$BUILD $FUZZ" ;;
test) PKGS="$BUILD $DEB $PACKAGE_CHECK $FORMAT $FUZZ $TEST" ;;
bench) PKGS="$BUILD $BENCH" ;;
screenshots) PKGS="$BUILD $SCREENSHOTS" ;;
*)
  echo "usage: $0 build|deb|package-check|format|fuzz|test|bench|screenshots" >&2
  exit 2
  ;;
esac

missing=""
quiet=""
for p in $PKGS; do
  case " $missing $quiet " in *" $p "*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    case " $NO_SERVICE " in
    *" $p "*) quiet="$quiet $p" ;;
    *) missing="$missing $p" ;;
    esac
  fi
done
[ -z "$missing$quiet" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:"
  echo "  apt-get update && apt-get install -y --no-install-recommends$missing$quiet"
  [ -z "$quiet" ] || echo "  systemctl disable --now$quiet  # only their programs are needed"
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
[ -z "$missing" ] || apt-get install -y --no-install-recommends $missing
if [ -n "$quiet" ]; then
  # policy-rc.d answering 101 keeps invoke-rc.d and deb-systemd-invoke from starting the
  # services at install (one already there is the system's own and is left as it is).
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 0755 "$policy"
    made_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y --no-install-recommends $quiet
  [ -z "$made_policy" ] || { rm -f "$policy"; trap - EXIT; }
  # Enabled at boot by the install: not any more, under systemd and under SysV init alike
  # (systemctl disables both; without it, as the package's own scripts would).
  for p in $quiet; do
    if command -v systemctl > /dev/null; then
      systemctl disable "$p.service"
    else
      DPKG_MAINTSCRIPT_PACKAGE="$p" deb-systemd-helper disable "$p.service"
      [ ! -e "/etc/init.d/$p" ] || update-rc.d "$p" disable
    fi
  done
fi
