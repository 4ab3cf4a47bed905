#!/bin/sh
# Starts build/linvar under Xvfb with a throwaway settings file and saves each page of the
# main window at 100 % and 200 % scale into build/screenshots/ (or the folder given), then the
# traffic monitor of channel 1, opened by its button on the channel page.
# Usage: screenshots.sh [folder] [channel count...]. For each count beyond the two of the
# first runs, the window with that many channels (ChannelCount), the third a server: its first
# page, the last channel's page and the settings page, as channels<N>-first|last|settings-*.png.
# Needs xvfb, xauth, xdotool and imagemagick (apt-get install -y xvfb xauth xdotool imagemagick).
# The second channel is a server with an allowed list, so that both groups of the channel
# panel are shown, the server's filled in.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
program=${LINVAR:-$here/build/linvar}
out=${1:-$here/build/screenshots}
[ $# -gt 0 ] && shift
counts=${*:-}
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config/linvar" "$scratch/ports"
# First run: both channels idle, channel 2 a server, so both groups of the panel show.
# Second run: channel 1 a relay client started at program start (its secret word masked, the
# relay picture, the port created and its path shown); the relay is looked for on localhost.
# Its monitor shows the link's attempts and a few bytes written into the port.
settings() { # variant
    printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
        '[HKEY_CURRENT_USER\Software\Tamrisk\Linvar]' "\"PortDirectory\"=\"$scratch/ports\"" \
        "\"CreateOnStartUp\"=\"$([ "$1" = relay ] && echo 1 || echo 0)\"" '' \
        '[HKEY_CURRENT_USER\Software\Tamrisk\Linvar\VCP[1]]' \
        "\"Enabled\"=dword:0000000$([ "$1" = relay ] && echo 1 || echo 0)" \
        "\"ClientType\"=dword:0000000$([ "$1" = relay ] && echo 1 || echo 0)" '' \
        '[HKEY_CURRENT_USER\Software\Tamrisk\Linvar\VCP[2]]' '"Mode"=dword:00000001' \
        '"LocalPort"=dword:00001388' '"MaxConnection"=dword:00000004' \
        '"AllowedPeers"="192.168.10.0/24, 10.0.0.5"' '' \
        > "$scratch/config/linvar/settings.reg"
}

# The start of each run under xvfb-run: the program ($0) started and its main window found
# and focused ($pid, $win).
start_window='
        "$0" & pid=$!
        for i in $(seq 50); do
            win=$(xdotool search --name "^LINVAR\$" 2>/dev/null | head -n1) && [ -n "$win" ] && break
            sleep 0.2
        done
        sleep 1
        xdotool windowfocus --sync "$win" 2>/dev/null || true
        '

shoot() { # scale, name suffix
    XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch" QT_SCALE_FACTOR=$1 SCALE=$1 \
    PORT="$scratch/ports/COM6" xvfb-run -a -s "-screen 0 2560x1600x24" \
        sh -c "$start_window"'
        # The list has the focus: Down is the next channel; five Tabs reach the tab bar, whose
        # Right is the settings.
        import -window "$win" "$1/channel1-$2.png"
        xdotool key --window "$win" Down; sleep 0.5
        import -window "$win" "$1/channel2-$2.png"
        xdotool key --window "$win" Tab Tab Tab Tab Tab Right; sleep 0.5
        import -window "$win" "$1/settings-$2.png"
        # Last, as the monitor may cover the main window: back to channel 1, its monitor button
        # (first row, right of "Сервер"; the window has a fixed size, so a fixed place).
        xdotool key --window "$win" Left shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab Up
        sleep 0.5
        xdotool mousemove --window "$win" $((800 * SCALE)) $((44 * SCALE)) click 1
        mon=
        for i in $(seq 25); do
            mon=$(xdotool search --name "Монитор трафика" 2>/dev/null | head -n1) && [ -n "$mon" ] && break
            sleep 0.2
        done
        if [ -n "$mon" ]; then
            [ -e "$PORT" ] && for i in 1 2 3; do printf "AT+GMR\r\n" > "$PORT"; sleep 0.3; done
            sleep 2
            import -window "$mon" "$1/monitor-$2.png"
        else
            echo "no traffic monitor opened" >&2
        fi
        kill $pid; wait $pid 2>/dev/null || true
        ' "$program" "$out" "$2"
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

shoot_count() { # count, scale, name suffix
    XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch" QT_SCALE_FACTOR=$2 \
    xvfb-run -a -s "-screen 0 2560x1600x24" \
        sh -c "$start_window"'
        import -window "$win" "$1/channels$2-first-$3.png"
        xdotool key --window "$win" ctrl+End; sleep 0.5
        import -window "$win" "$1/channels$2-last-$3.png"
        xdotool key --window "$win" Tab Tab Tab Tab Tab Right; sleep 0.5
        import -window "$win" "$1/channels$2-settings-$3.png"
        kill $pid; wait $pid 2>/dev/null || true
        ' "$program" "$out" "$1" "$3"
}

settings idle
shoot 1 100
shoot 2 200
settings relay
shoot 1 relay-100
shoot 2 relay-200
rm -f "$out"/channel2-relay-* "$out"/settings-relay-* "$out"/monitor-100.png "$out"/monitor-200.png
for count in $counts; do
    settings_count "$count"
    shoot_count "$count" 1 100
    shoot_count "$count" 2 200
done
ls -l "$out"
