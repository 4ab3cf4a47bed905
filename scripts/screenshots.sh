#!/bin/sh
# Starts build/linvar (or $LINVAR) on an X server of its own with a throwaway settings file and
# saves each page of the main window at 100 % and 200 % scale into build/screenshots/ (or the
# folder given), then the traffic monitor of channel 1, opened by its button, and channel 1's
# TLS dialog, opened by its button.
# Usage: screenshots.sh [folder] [channel count...]. For each count beyond the two of the
# first runs, the window with that many channels (ChannelCount), the third a server: its first
# page, the last channel's page and the settings page, as channels<N>-first|last|settings-*.png.
# Everything the program writes (settings, ports, traces, lock) stays in a scratch folder:
# HOME and the XDG folders point there. Controls are found by their accessible names through
# AT-SPI (scripts/screenshots.py), on a session bus of its own. Needs what
# `sh scripts/deps.sh screenshots` installs.
# The second channel is a server with an allowed list, so that both groups of the channel
# panel are shown, the server's filled in.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
program=${LINVAR:-$here/build/linvar}
out=${1:-$here/build/screenshots}
[ $# -gt 0 ] && shift
counts=${*:-}
# Room for the window and the monitor at 200 %.
screen=${SCREEN:-2560x1600x24}
sh "$here/scripts/deps.sh" screenshots
mkdir -p "$out"
out=$(cd "$out" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config/linvar" "$scratch/state" "$scratch/ports"
mkdir -m 0700 "$scratch/runtime"

# First run: both channels idle, channel 2 a server, so both groups of the panel show.
# Second run: channel 1 a relay client with NVT started at program start (its secret word
# masked, the relay picture, the far end's line, the port created and its long path shown
# elided); the relay is looked for on localhost. Its monitor shows the link's attempts and a
# few bytes written into the port.
long_port="$scratch/ports/plant-floor-lines/COM6"
mkdir -p "${long_port%/*}"
settings() { # variant
    relay=$([ "$1" = relay ] && echo 1 || echo 0)
    printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
        '[HKEY_CURRENT_USER\Software\Tamrisk\Linvar]' "\"PortDirectory\"=\"$scratch/ports\"" \
        "\"CreateOnStartUp\"=\"$relay\"" '' \
        '[HKEY_CURRENT_USER\Software\Tamrisk\Linvar\VCP[1]]' \
        "\"Enabled\"=dword:0000000$relay" "\"ClientType\"=dword:0000000$relay" \
        "\"UseNVT\"=\"$relay\"" \
        "\"COMName\"=\"$([ "$1" = relay ] && echo "$long_port" || echo COM6)\"" '' \
        '[HKEY_CURRENT_USER\Software\Tamrisk\Linvar\VCP[2]]' '"Mode"=dword:00000001' \
        '"LocalPort"=dword:00001388' '"MaxConnection"=dword:00000004' \
        '"AllowedPeers"="192.168.10.0/24, 10.0.0.5"' '' \
        > "$scratch/config/linvar/settings.reg"
}

# The window with count channels: every channel idle, the third a server (when there is one).
settings_count() { # count
    {
        printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
            '[HKEY_CURRENT_USER\Software\Tamrisk\Linvar]' "\"PortDirectory\"=\"$scratch/ports\"" \
            "\"ChannelCount\"=dword:$(printf '%08x' "$1")" '"CreateOnStartUp"="0"' ''
        if [ "$1" -ge 3 ]; then
            printf '%s\r\n' '[HKEY_CURRENT_USER\Software\Tamrisk\Linvar\VCP[3]]' \
                '"Mode"=dword:00000001' '"LocalPort"=dword:00001392' ''
        fi
    } > "$scratch/config/linvar/settings.reg"
}

# One run: its own X server (xvfb-run -a takes a free display number), its own session bus
# with the accessibility bus on it, the program at the given scale, then the driver.
#   run SCALE DRIVER-ARGS...
run() {
    scale=$1
    shift
    HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state" \
    XDG_RUNTIME_DIR="$scratch/runtime" XDG_CACHE_HOME="$scratch/home/.cache" \
    XDG_DATA_HOME="$scratch/home/.local/share" QT_SCALE_FACTOR=$scale \
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    xvfb-run -a -s "-screen 0 $screen" dbus-run-session -- sh -c '
        program=$1 driver=$2
        shift 2
        /usr/libexec/at-spi-bus-launcher --launch-immediately > /dev/null 2>&1 & bus=$!
        "$program" > "$XDG_STATE_HOME/program.log" 2>&1 & pid=$!
        status=0
        /usr/bin/python3 "$driver" "$@" || status=$?
        kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
        kill $bus 2>/dev/null; wait $bus 2>/dev/null || true
        exit $status
        ' sh "$program" "$here/scripts/screenshots.py" "$@" 2> "$scratch/run.log" ||
        { cat "$scratch/run.log" "$scratch/state/program.log" >&2; exit 1; }
}

settings idle
run 1 "$out/" 100 --tls
run 2 "$out/" 200 --tls
settings relay
run 1 "$out/relay-" 100 --monitor --port "$long_port"
run 2 "$out/relay-" 200 --monitor --port "$long_port"
# Of the relay runs only channel 1 and its monitor differ from the first pictures.
rm -f "$out"/relay-channel2-* "$out"/relay-settings-*
for count in $counts; do
    settings_count "$count"
    run 1 "$out/channels$count-" 100 --tabs first,last,settings
    run 2 "$out/channels$count-" 200 --tabs first,last,settings
done
ls -l "$out"
