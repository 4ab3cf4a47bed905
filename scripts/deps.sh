#!/bin/sh
# Installs what building, testing and the benchmark need on Debian 12 (clang and its runtime
# libraries: the fuzz targets; xvfb and trayer: the benchmark's window hidden in a tray;
# ser2net: a real RFC 2217 peer for the tests, also over TLS; openssl: the tests make their
# certificates and run s_client as a TLS peer;
# systemd: systemd-analyze checks the user service, some 20 MB with its libraries, and
# installing it starts nothing in a container; dpkg-dev, file, lintian and appstream: make deb
# finds the package's Depends with dpkg-shlibdeps, which CPack runs on what file says is ELF,
# and make test checks the package with lintian and its metainfo with appstreamcli); as a
# normal user it only prints the apt-get line to run.
set -eu
PKGS="cmake g++ make pkg-config clang libclang-rt-14-dev clang-format qt6-base-dev openssl qt6-svg-dev qt6-translations-l10n fonts-dejavu-core libsodium-dev python3 python3-serial socat ser2net libglib2.0-bin desktop-file-utils iproute2 man-db xvfb trayer systemd dpkg-dev file lintian appstream"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:"
  echo "  apt-get update && apt-get install -y --no-install-recommends$missing"
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends $missing
