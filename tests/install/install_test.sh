#!/usr/bin/env bash
# `make install` as a user runs it, staged under a DESTDIR into a prefix with a space in it: the files
# land where the desktop looks for them and the desktop entry is valid; a copy of the installed tree,
# elsewhere, runs under a private X server and finds its resources and helper tools in that copy (not in
# the build or source folders compiled into it), shows its window with the class the entry names and
# its icon, and ends on SIGTERM; the installed uninstall script, run without the sources, then removes
# everything the two installs wrote, and no folder that was there before nor anything outside the prefix
# that the record names, nor through a linked folder inside the prefix whose target is outside it. An
# install into a relative prefix lands in the folder it runs in, and its uninstall leaves that folder
# even when the record names it; an install into the prefix "/" lands under DESTDIR; an uninstall after a
# lost record still removes the application's folders, and one of an install without its uninstall
# script says to install again; an install as root after a build by a
# throwaway user builds nothing and leaves the build folder the user's, and the user's own install into a
# new ~/.local makes its share and bin folders private. Every wait is bounded.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
xvfb_pid=""
app_pid=""
user=""
cleanup() {
    [ -z "$app_pid" ] || kill -KILL "$app_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    [ -z "$user" ] || userdel "$user" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
    echo "install test: $*" >&2
    exit 1
}
# Runs a command with its output in a log that is shown only when it fails.
quiet() {
    local log=$work/step.log
    "$@" </dev/null >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

dest=$work/dest
prefix="/opt/quill test"
installed=$dest$prefix
app_id=net.quillaran.Quillaran
entry=$installed/share/applications/$app_id.desktop

# A folder that was there before the install, and stays; so do files outside the prefix that the record
# will be made to name, also through a linked folder inside the prefix.
mkdir -p "$installed/share/applications" "$dest/home/inner"
touch "$dest/outside" "$dest/opt/beside" "$dest/home/kept"
ln -s ../../../home "$installed/share/dotfiles"
before=$(cd "$dest" && find . | sort)

# Twice: the second install finds the folders the first one made, and must still remove them later.
for _ in 1 2; do
    quiet timeout 900 make -C "$root" install DESTDIR="$dest" PREFIX="$prefix"
done
for f in bin/quillaran libexec/quillaran/kextstat libexec/quillaran/kextutil; do
    [ -x "$installed/$f" ] || fail "$f is not installed as a program"
done
for f in share/quillaran/tray.png share/quillaran/Soundflower.zip share/quillaran/icon-256.png \
    share/icons/hicolor/scalable/apps/$app_id.svg share/icons/hicolor/48x48/apps/$app_id.png; do
    [ -f "$installed/$f" ] || fail "$f is not installed"
done

# Hints pass (two main categories are asked for), errors and warnings do not.
quiet desktop-file-validate "$entry"
! grep -qE '(error|warning): ' "$work/step.log" || { cat "$work/step.log" >&2; fail "desktop-file-validate objects"; }
grep -qFx 'Exec="/opt/quill test/bin/quillaran"' "$entry" || fail "Exec does not run the installed path: $(grep ^Exec= "$entry")"
grep -qFx "Icon=$app_id" "$entry" || fail "the entry's icon is not the installed $app_id"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")

# The copy that runs: nothing of the install's place, the build or the sources is in its way.
copy="$work/moved copy"
cp -a "$installed" "$copy"
mkdir -m 0700 "$work/home" "$work/tmp" "$work/run"

Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp -noreset 9>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start"
display=:$(tr -d '\n' <"$work/display")

# Simulated devices and a private runtime folder without a session bus: the run touches nothing of the
# machine's sound or desktop.
env -u QUILLARAN_RESOURCES -u DBUS_SESSION_BUS_ADDRESS DISPLAY="$display" QT_QPA_PLATFORM=xcb \
    HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
    QUILLARAN_AUDIO_DEVICES=simulated QUILLARAN_SOUND=synthetic QUILLARAN_DISPLAY=synthetic \
    "$copy/bin/quillaran" </dev/null >"$work/app.log" 2>&1 &
app_pid=$!

window=""
for _ in $(seq 150); do
    window=$(xwininfo -display "$display" -name Quillaran 2>/dev/null | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p' || true)
    [ -z "$window" ] || break
    kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log" >&2; fail "the installed application ended at start"; }
    sleep 0.2
done
[ -n "$window" ] || { cat "$work/app.log" >&2; fail "no window named Quillaran within 30 s"; }
info=$(xwininfo -display "$display" -id "$window")
grep -q 'Map State: IsViewable' <<<"$info" || fail "the window is not shown"

found="tray icon: $copy/share/quillaran/tray.png; driver archive: $copy/share/quillaran/Soundflower.zip; helper tools: $copy/libexec/quillaran"
grep -qF "$found" "$work/app.log" || { cat "$work/app.log" >&2; fail "the copy did not use its own files"; }
class=$(xprop -display "$display" -id "$window" WM_CLASS)
grep -qF "\"$wm_class\"" <<<"$class" || fail "the window's class is not $wm_class: $class"
icon=$(xprop -display "$display" -id "$window" -notype _NET_WM_ICON)
grep -q '^_NET_WM_ICON = ' <<<"$icon" || fail "the window has no icon"

kill -TERM "$app_pid"
for _ in $(seq 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the application did not end within 10 s of SIGTERM"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || { cat "$work/app.log" >&2; fail "the application ended with status $status"; }

# The installed uninstall script, run without the sources, removes only what lies inside the prefix.
printf '%s\n' "file /outside" "file $prefix/../beside" "folder $prefix" "folder $prefix/" \
    "file $prefix/share/dotfiles/kept" "folder $prefix/share/dotfiles/inner" \
    >>"$installed/share/quillaran/install-record.txt"
(cd / && quiet env DESTDIR="$dest" timeout 60 sh "$installed/libexec/quillaran/uninstall")
after=$(cd "$dest" && find . | sort)
[ "$before" = "$after" ] || fail "the uninstall left or took: $(diff <(echo "$before") <(echo "$after") || true)"

# A relative prefix names a folder in the one the install runs in.
(cd "$work" && quiet timeout 120 cmake --install "$root/build" --prefix stage)
[ -x "$work/stage/bin/quillaran" ] || fail "the install into a relative prefix is not in the folder it ran in"
grep -qFx "Exec=$work/stage/bin/quillaran" "$work/stage/share/applications/$app_id.desktop" ||
    fail "the entry of the install into a relative prefix does not run its absolute path"
printf '%s\n' "folder $work/stage/" >>"$work/stage/share/quillaran/install-record.txt"
quiet timeout 60 make -C "$root" uninstall PREFIX="$work/stage"
[ -d "$work/stage" ] || fail "the uninstall removed the prefix, which its record named"
[ -z "$(ls -A "$work/stage")" ] || fail "the uninstall left in the relative prefix: $(cd "$work/stage" && find .)"

# The prefix "/", which CMake hands over empty, staged: nothing lands in the folder the install runs in.
quiet timeout 120 make -C "$root" install DESTDIR="$work/slash" PREFIX=/
[ -x "$work/slash/bin/quillaran" ] || fail "the install into / is not under DESTDIR"
for f in bin share libexec; do
    [ ! -e "$root/$f" ] || fail "the install into / wrote $f into the folder it ran in"
done
grep -qFx "Exec=/bin/quillaran" "$work/slash/share/applications/$app_id.desktop" ||
    fail "the entry of the install into / does not run /bin/quillaran"
grep -qFx "prefix='/'" "$work/slash/libexec/quillaran/uninstall" || fail "the uninstall script's prefix is not /"
quiet timeout 60 make -C "$root" uninstall DESTDIR="$work/slash" PREFIX=/
[ -z "$(ls -A "$work/slash")" ] || fail "the uninstall from / left: $(cd "$work/slash" && find .)"

# An install over an earlier one whose record is lost: a later uninstall still removes the application's
# own folders and the icon folders that hold nothing else.
lost=$work/lost
for _ in 1 2; do
    rm -f "$lost/share/quillaran/install-record.txt"
    quiet timeout 120 cmake --install "$root/build" --prefix "$lost"
done
# Without its uninstall script (as before installs brought one), make uninstall says to install again.
rm "$lost/libexec/quillaran/uninstall"
make -C "$root" uninstall PREFIX="$lost" </dev/null >"$work/step.log" 2>&1 && fail "make uninstall without the script did not fail"
grep -q 'install again' "$work/step.log" || { cat "$work/step.log" >&2; fail "make uninstall without the script did not say to install again"; }
quiet timeout 120 cmake --install "$root/build" --prefix "$lost"
quiet timeout 60 make -C "$root" uninstall PREFIX="$lost"
for f in share/quillaran libexec/quillaran share/icons/hicolor/48x48; do
    [ ! -e "$lost/$f" ] || fail "the uninstall after a lost record left $f"
done

# `sudo make install` after a build as yourself: root builds nothing (with nothing built, it says to build
# first) and leaves nothing in the build folder that is not its owner's. Root makes a throwaway user for
# this; without root, useradd or runuser it is skipped.
user=quill-install-$$
if [ "$(id -u)" -ne 0 ] || ! command -v runuser >/dev/null ||
    ! useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null; then
    user=""
    echo "install test: skipped the install as root after a build as a user (it needs root, useradd and runuser)"
else
    tree=$work/user
    chmod 0711 "$work"
    mkdir -p "$tree/src"
    tar -C "$root" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tree/src" -xf -
    chown -R "$user:" "$tree"
    make -C "$tree/src" install PREFIX="$tree/system" </dev/null >"$work/step.log" 2>&1 &&
        fail "an install as root with nothing built did not fail"
    grep -q 'build first' "$work/step.log" ||
        { cat "$work/step.log" >&2; fail "an install as root with nothing built did not say to build first"; }
    # The packages are root's business, not this build's.
    quiet timeout 900 runuser -u "$user" -- env HOME="$tree" make -C "$tree/src" -o deps build
    quiet timeout 120 make -C "$tree/src" install PREFIX="$tree/system"
    [ -x "$tree/system/bin/quillaran" ] || fail "the install as root did not install"
    others=$(find "$tree/src" ! -user "$user")
    [ -z "$others" ] || fail "the install as root left in the user's sources and build folder: $others"
    # The user's own install into their ~/.local, which it creates: its share and bin are the user's
    # alone, the application's folders readable; the installed script removes it all but ~/.local.
    quiet timeout 300 runuser -u "$user" -- env HOME="$tree" make -C "$tree/src" -o deps install
    modes=$(cd "$tree/.local" && stat -c '%n %a' share bin share/quillaran libexec/quillaran share/applications)
    expected=$(printf '%s\n' 'share 700' 'bin 700' 'share/quillaran 755' 'libexec/quillaran 755' \
        'share/applications 755')
    [ "$modes" = "$expected" ] || fail "the folders of an install into a new ~/.local have the modes: $modes"
    quiet timeout 60 runuser -u "$user" -- "$tree/.local/libexec/quillaran/uninstall"
    [ -z "$(ls -A "$tree/.local")" ] || fail "the user's uninstall left: $(cd "$tree/.local" && find .)"
    quiet timeout 60 runuser -u "$user" -- make -C "$tree/src" clean
fi
echo "install test: passed"
