#!/usr/bin/env bash
# Two builds of the application mirroring GNOME's real desktop, side by side in one run, compared by what
# the test receiver gets.
#
# Usage: bench/wayland_side_by_side.sh [--rounds N] [LABEL=]BUILD_A [LABEL=]BUILD_B
#   BUILD_A, BUILD_B: build folders, each holding a built `quillaran` and `test-receiver` (make test, or
#   cmake --build build --target quillaran test-receiver kextstat kextutil soundflower_resource).
#   Example, an older commit against this one:
#     git worktree add --detach /tmp/old c4445b8 && (cd /tmp/old && make test CTEST_FLAGS="-R none")
#     bench/wayland_side_by_side.sh --rounds 3 old=/tmp/old/build new=build
#
# One desktop serves the whole run: a private session bus and PipeWire with WirePlumber, Debian's Mutter
# headless (one 1920x1080 virtual monitor), Debian's portal frontend with GNOME's own backend
# (xdg-desktop-portal-gnome, its real dialog), and Xvfb for the application's window. The builds take
# turns on it, one at a time: A then B, then B then A, and so on for N rounds (default 3). Each turn is a
# new user of the application: a fresh home folder; a network namespace of its own, so that the
# receiver's fixed ports are free whatever else runs on this machine and the application finds no other
# receiver; there the test receiver, saving the H.264 it gets (--h264), and the application under Xvfb
# with QUILLARAN_DISPLAY=portal (and QUILLARAN_INTERFACE=lo, the synthetic tone and the simulated sound
# devices, so that no password is asked for); the 8-digit pin 00000001 typed and Start Mirroring clicked
# with xdotool; GNOME's dialog answered with Mutter's RemoteDesktop pointer (the monitor, then Share).
# Then, from the received H.264 (decoded with ffmpeg):
#   first picture  seconds from the click on Share to the receiver's first picture, on a still screen;
#                  before the click a short cast has made Mutter read its screen back once, which
#                  headless Mutter's first recording otherwise waits for (that wait is Mutter's own)
#   different/s    different pictures a second while a 30 fps full-screen client (GStreamer's ball on
#                  waylandsink) runs, its first 1.5 s left out; the pictures received a second beside it
#   pointer        whether the pointer goes from the mirrored picture once a full-screen client that
#                  hides it (bench/hiding_client.c, built here: a plain grey picture that sets no cursor
#                  image) covers the screen: in a box on the arrow, the largest luma difference from the
#                  mean of a box 60 px to its left, over the desktop (the arrow: large) and over that
#                  client (gone: under 30)
# It prints them for each turn, then side by side (the range over the rounds, then each round's value).
#
# Needs (Debian): mutter, xdg-desktop-portal, xdg-desktop-portal-gnome, pipewire, wireplumber,
# dbus-daemon, xvfb, xdotool, ffmpeg, iproute2, gstreamer1.0-tools, gstreamer1.0-plugins-base
# (videotestsrc), gstreamer1.0-plugins-bad (waylandsink), gstreamer1.0-pipewire, python3-gi,
# libwayland-dev, libwayland-bin, wayland-protocols: `make bench`'s packages
# (bash scripts/install-deps.sh bench). Runs as root (the network namespaces), about 40 s a turn. Not part
# of `make test`, `make bench` or CI. Every wait is bounded; everything it started is ended on exit, on
# Ctrl-C and on SIGTERM, and its temporary folder removed (KEEP=1 keeps it: logs, received H.264).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
helper="$here/wayland_side_by_side.py"
MONITOR_W=1920
MONITOR_H=1080
rounds=3

usage() {
    echo "usage: $0 [--rounds N] [LABEL=]BUILD_A [LABEL=]BUILD_B" >&2
    exit 2
}
die() {
    echo "wayland_side_by_side: $*" >&2
    exit 1
}

builds=()
labels=()
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds)
            [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]?$ ]] || usage
            rounds=$2
            shift 2
            ;;
        -h | --help) usage ;;
        *=*)
            labels+=("${1%%=*}")
            builds+=("${1#*=}")
            shift
            ;;
        *)
            labels+=("$1")
            builds+=("$1")
            shift
            ;;
    esac
done
[ ${#builds[@]} -eq 2 ] || usage
for i in 0 1; do
    [ -d "${builds[$i]}" ] || die "no build folder ${builds[$i]}"
    builds[$i]=$(cd "${builds[$i]}" && pwd)
    for exe in quillaran test-receiver; do
        [ -x "${builds[$i]}/$exe" ] || die "${builds[$i]} holds no built $exe"
    done
done

for program in mutter pipewire wireplumber pw-cli dbus-daemon Xvfb xdotool ffmpeg ffprobe gst-launch-1.0 \
    gst-inspect-1.0 gdbus timeout; do
    command -v "$program" >/dev/null || die "$program is not installed (scripts/install-deps.sh bench)"
done
for program in /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-permission-store \
    /usr/libexec/xdg-desktop-portal-gnome /usr/bin/python3; do
    [ -x "$program" ] || die "$program is not installed (scripts/install-deps.sh bench)"
done
/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null || die "python3-gi is not installed"
for element in waylandsink videotestsrc pipewiresrc pngenc; do
    gst-inspect-1.0 "$element" >/dev/null 2>&1 ||
        die "GStreamer has no $element (scripts/install-deps.sh bench)"
done
# Each turn's receiver and application share a network namespace of their own: the receiver's fixed
# ports are then free whatever else runs on this machine, and the application finds no other receiver.
[ "$(id -u)" = 0 ] || die "run as root: each turn runs in a network namespace of its own (unshare -n)"
for program in unshare nsenter ip; do
    command -v "$program" >/dev/null || die "$program is not installed (util-linux, iproute2)"
done

T=$(mktemp -d /tmp/quill-side-by-side-XXXXXX)
pids=()
remote_pid=""

# Ends a process started here: SIGTERM, at most 5 s, then SIGKILL.
end_process() {
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$? i
    trap - EXIT INT TERM
    if [ -n "$remote_pid" ]; then
        echo quit >&"${REMOTE[1]}" 2>/dev/null || true
        end_process "$remote_pid"
    fi
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        end_process "${pids[$i]}"
    done
    if [ "${KEEP:-0}" = 1 ]; then
        echo "kept $T" >&2
    else
        rm -rf "$T"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails after SECONDS.
wait_until() {
    local seconds=$1 what=$2 deadline
    shift 2
    deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] ||
            die "$what did not happen within $seconds s (logs in $T: KEEP=1 keeps them)"
        sleep 0.1
    done
}

# The full-screen client that hides the pointer, built here.
xdg_shell=/usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml
[ -f "$xdg_shell" ] && command -v wayland-scanner >/dev/null && pkg-config --exists wayland-client ||
    die "wayland-protocols, libwayland-bin and libwayland-dev are needed (scripts/install-deps.sh bench)"
wayland-scanner client-header "$xdg_shell" "$T/xdg-shell-client-protocol.h"
wayland-scanner private-code "$xdg_shell" "$T/xdg-shell-protocol.c"
cc -O2 -Wall -I"$T" -o "$T/hiding-client" "$here/hiding_client.c" "$T/xdg-shell-protocol.c" \
    $(pkg-config --cflags --libs wayland-client) || die "the hiding client does not build"

# The desktop's environment: nothing of the user's own session, this folder's home, runtime folder (the
# PipeWire and Wayland sockets), bus, no system bus, GLib's settings in memory.
mkdir -p "$T/home" "$T/run" "$T/config/wireplumber/main.lua.d" "$T/logs"
chmod 700 "$T/run"
while IFS= read -r name; do
    case "$name" in
        HOME | XDG_* | DBUS_* | PIPEWIRE_* | WIREPLUMBER_* | PULSE_* | DISPLAY | WAYLAND_DISPLAY | \
            GSETTINGS_* | GIO_* | QT_QPA_PLATFORM)
            unset "$name"
            ;;
    esac
done < <(compgen -e)
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" XDG_CONFIG_HOME="$T/config"
export XDG_DATA_HOME="$T/home/.local/share"
export XDG_CACHE_HOME="$T/home/.cache" XDG_STATE_HOME="$T/home/.local/state" PIPEWIRE_RUNTIME_DIR="$T/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$T/bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/no-system-bus"
export GSETTINGS_BACKEND=memory GIO_USE_VFS=local XDG_CURRENT_DESKTOP=GNOME GTK_A11Y=none NO_AT_BRIDGE=1

# start NAME COMMAND...: in the background, its output in logs/NAME.log, ended on exit.
start() {
    local name=$1
    shift
    "$@" >"$T/logs/$name.log" 2>&1 &
    pids+=($!)
}
has_name() {
    gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

echo "== the desktop (in $T)"
cat >"$T/bus.conf" <<EOF
<busconfig><type>session</type><listen>unix:path=$T/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
EOF
start dbus-daemon dbus-daemon --nofork --config-file="$T/bus.conf"
wait_until 10 "the session bus" has_name org.freedesktop.DBus

# PipeWire with what client streams and WirePlumber need, and no device of its own; WirePlumber without
# its device monitors.
spa_libs='context.spa-libs = {
    support.* = support/libspa-support
    video.convert.* = videoconvert/libspa-videoconvert
    audio.convert.* = audioconvert/libspa-audioconvert
}'
cat >"$T/pipewire.conf" <<EOF
context.properties = { core.daemon = true core.name = pipewire-0 }
$spa_libs
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
EOF
cat >"$T/wireplumber.conf" <<EOF
context.properties = { log.level = 2 wireplumber.script-engine = lua-scripting }
$spa_libs
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
    { name = policy.lua, type = config/lua }
]
EOF
cat >"$T/config/wireplumber/main.lua.d/51-side-by-side.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
EOF
start pipewire pipewire -c "$T/pipewire.conf"
wait_until 10 "PipeWire's socket" test -S "$T/run/pipewire-0"
start wireplumber wireplumber -c "$T/wireplumber.conf"
wait_until 10 "WirePlumber's default metadata" \
    sh -c 'timeout -k 1 3 pw-cli ls Metadata | grep -q "\"default\""'

start mutter mutter --wayland --no-x11 --headless --virtual-monitor "${MONITOR_W}x${MONITOR_H}"
wait_until 30 "Mutter's screen cast on the bus" has_name org.gnome.Mutter.ScreenCast
wait_until 30 "Mutter's display configuration" has_name org.gnome.Mutter.DisplayConfig
wait_until 10 "Mutter's Wayland socket" test -S "$T/run/wayland-0"

start xdg-permission-store /usr/libexec/xdg-permission-store
wait_until 10 "the permission store" has_name org.freedesktop.impl.portal.PermissionStore
WAYLAND_DISPLAY=wayland-0 GDK_BACKEND=wayland \
    start xdg-desktop-portal-gnome /usr/libexec/xdg-desktop-portal-gnome
wait_until 20 "GNOME's portal backend" has_name org.freedesktop.impl.portal.desktop.gnome
start xdg-desktop-portal /usr/libexec/xdg-desktop-portal --verbose
screen_cast_version() {
    gdbus call --session --timeout 2 --dest org.freedesktop.portal.Desktop \
        --object-path /org/freedesktop/portal/desktop \
        --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast version |
        grep -Eq 'uint32 ([4-9]|[1-9][0-9])'
}
wait_until 20 "the portal's ScreenCast (version 4 or later)" screen_cast_version

# Xvfb picks a free display number and writes it to the file.
start xvfb Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$T/xdisplay"
wait_until 10 "Xvfb" test -s "$T/xdisplay"
XDISPLAY=":$(head -n1 "$T/xdisplay")"

# Mutter's keyboard and pointer, held for the whole run.
coproc REMOTE { exec /usr/bin/python3 "$helper" remote 2>"$T/logs/remote.log"; }
remote_pid=$REMOTE_PID
# remote COMMAND...: sends one command, waits at most 60 s for its answer; REPLY_TIME and REPLY_REST
# hold it.
remote() {
    local status
    echo "$*" >&"${REMOTE[1]}"
    IFS=' ' read -r -t 60 status REPLY_TIME REPLY_REST <&"${REMOTE[0]}" ||
        die "no answer from Mutter's remote to: $*"
    [ "$status" = ok ] || die "Mutter's remote: $* failed: $REPLY_TIME $REPLY_REST"
}
IFS=' ' read -r -t 30 status rest <&"${REMOTE[0]}" || die "Mutter's remote desktop did not start"
[ "$status" = ok ] || die "Mutter's remote desktop: $rest"

# GNOME's dialog, centred on the 1920x1080 monitor: its first monitor row and the Share button.
ROW_X=789 ROW_Y=564 SHARE_X=1172 SHARE_Y=413 SHARE_BODY_X=1140 SHARE_BODY_Y=405 DIALOG_X=960 DIALOG_Y=640

# The test receiver's lines, each after its arrival time.
stamp() {
    local line
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done
}

# One turn of one build: fills $run with rx.log, rx.h264, marks, app.log.
turn() {
    local build=$1 run=$2 rx app gst shot found i r g b holder
    mkdir -p "$run/home"
    mark() { echo "$1 $2" >>"$run/marks"; }

    # The turn's network namespace, held by a sleeping process; its loopback up.
    unshare -n -- sh -c 'ip link set lo up && echo up && exec sleep 100000' >"$run/netns.log" 2>&1 &
    holder=$!
    pids+=("$holder")
    wait_until 10 "the turn's network namespace" grep -q up "$run/netns.log"

    # nsenter runs the program in place (its pid is the program's).
    nsenter -t "$holder" -n -- "$build/test-receiver" --h264 "$run/rx.h264" > >(stamp >"$run/rx.log") \
        2>"$run/rx.err" &
    rx=$!
    pids+=("$rx")
    wait_until 10 "the test receiver" grep -q "listening on" "$run/rx.log"

    env HOME="$run/home" XDG_CONFIG_HOME="$run/home/.config" XDG_DATA_HOME="$run/home/.local/share" \
        XDG_CACHE_HOME="$run/home/.cache" XDG_STATE_HOME="$run/home/.local/state" DISPLAY="$XDISPLAY" \
        QUILLARAN_DISPLAY=portal QUILLARAN_INTERFACE=lo QUILLARAN_SOUND=synthetic \
        QUILLARAN_AUDIO_DEVICES=simulated nsenter -t "$holder" -n -- "$build/quillaran" >"$run/app.log" 2>&1 &
    app=$!
    pids+=("$app")
    wait_until 20 "the application's window" \
        env DISPLAY="$XDISPLAY" xdotool search --onlyvisible --name '^Quillaran$'
    sleep 0.5
    # The window is at 0,0 (no window manager): the pin, then Return; its 8 digits are the default.
    DISPLAY="$XDISPLAY" xdotool mousemove 210 60 click 1 sleep 0.2 type --delay 60 00000001
    DISPLAY="$XDISPLAY" xdotool sleep 0.3 key Return
    wait_until 15 "the application's connection to the receiver (the pin view had 8 digits?)" \
        grep -q "control connection 1 accepted" "$run/rx.log"
    sleep 1.5
    DISPLAY="$XDISPLAY" xdotool mousemove 210 240 click 1
    mark mirror_click "$EPOCHREALTIME"

    # GNOME's dialog: looked for in short casts, which are also the read-back before the grant.
    found=0
    for i in $(seq 20); do
        shot="$run/dialog.png"
        remote cast 5 "$shot"
        remote pixel "$shot" $DIALOG_X $DIALOG_Y
        read -r r g b <<<"$REPLY_REST"
        if [ "$r" -gt 200 ] && [ "$g" -gt 200 ]; then
            found=1
            break
        fi
        sleep 0.3
    done
    [ $found = 1 ] || die "GNOME's dialog did not show (last look in $shot)"
    found=0
    for i in 1 2 3; do
        remote click $ROW_X $ROW_Y
        remote cast 5 "$shot"
        remote pixel "$shot" $SHARE_BODY_X $SHARE_BODY_Y
        read -r r g b <<<"$REPLY_REST"
        if [ "$r" -lt 110 ]; then
            found=1
            break
        fi
    done
    [ $found = 1 ] || die "the dialog's Share button did not become active (last look in $shot)"
    remote click $SHARE_X $SHARE_Y
    mark grant "$REPLY_TIME"
    wait_until 20 "the first picture at the receiver" grep -q "nal_type=5" "$run/rx.log"
    sleep 2

    # The 30 fps client.
    WAYLAND_DISPLAY=wayland-0 gst-launch-1.0 -q videotestsrc pattern=ball is-live=true ! \
        "video/x-raw,framerate=30/1,width=$MONITOR_W,height=$MONITOR_H" ! waylandsink fullscreen=true \
        >"$run/ball.log" 2>&1 &
    gst=$!
    pids+=("$gst")
    mark ball_start "$EPOCHREALTIME"
    sleep 8
    mark ball_end "$EPOCHREALTIME"
    end_process "$gst"
    sleep 1

    # The pointer over the desktop, then under a full-screen client that hides it.
    remote move 700 500
    sleep 0.3
    remote move 701 501
    mark pointer_x 701
    mark pointer_y 501
    sleep 1.5
    mark pointer_shown "$EPOCHREALTIME"
    WAYLAND_DISPLAY=wayland-0 "$T/hiding-client" >"$run/hider.log" 2>&1 &
    gst=$!
    pids+=("$gst")
    wait_until 10 "the hiding client's picture" grep -q shown "$run/hider.log"
    sleep 1
    # A small move, as a hand on the mouse makes: the client under the pointer has had its chance to hide it.
    remote move 700 500
    sleep 0.2
    remote move 701 501
    sleep 2
    mark pointer_hidden "$EPOCHREALTIME"
    end_process "$gst"

    end_process "$app"
    end_process "$rx"
    end_process "$holder"
    sleep 1
}

echo "== $rounds rounds, the builds taking turns: ${labels[0]}=${builds[0]}, ${labels[1]}=${builds[1]}"
results="$T/results"
: >"$results"
for ((round = 1; round <= rounds; round++)); do
    order=(0 1)
    [ $((round % 2)) -eq 0 ] && order=(1 0)
    for b in "${order[@]}"; do
        run="$T/run-$round-$b"
        echo "-- round $round: ${labels[$b]}"
        turn "${builds[$b]}" "$run"
        /usr/bin/python3 "$helper" measure "$run" $MONITOR_W $MONITOR_H >"$run/figures" || true
        sed 's/^/   /' "$run/figures"
        sed "s/^/$b $round /" "$run/figures" >>"$results"
    done
done

# Side by side: each figure's values over the rounds, for each build.
echo
echo "== side by side ($rounds rounds; ranges are min-max, then each round's value)"
summary() {
    local key=$1 b
    printf '%-26s' "$key"
    for b in 0 1; do
        awk -v b="$b" -v k="$key" '$1 == b { split($3, kv, "="); if (kv[1] == k) { v[++n] = kv[2] } }
            END {
                if (n == 0) { printf "%-44s", "-"; exit }
                min = v[1]; max = v[1]; list = v[1]
                for (i = 2; i <= n; i++) {
                    if (v[i] + 0 < min + 0) min = v[i]
                    if (v[i] + 0 > max + 0) max = v[i]
                    list = list "," v[i]
                }
                printf "%-44s", min "-" max " (" list ")"
            }' "$results"
    done
    echo
}
printf '%-26s%-44s%-44s\n' "" "${labels[0]}" "${labels[1]}"
summary first_picture_s
summary moving_different_per_s
summary moving_received_per_s
summary pointer_off_over_desktop
summary pointer_off_over_hider
printf '%-26s' "pointer gone"
for b in 0 1; do
    printf '%-44s' "$(awk -v b="$b" '$1 == b && $3 ~ /^pointer=/ { n++; if ($3 == "pointer=gone") g++ }
        END { printf "%d of %d turns", g, n }' "$results")"
done
echo
if grep -q " error=" "$results"; then
    echo "some turns could not be measured:"
    grep " error=" "$results"
    exit 1
fi
