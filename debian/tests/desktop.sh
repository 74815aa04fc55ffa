# Sourced by the tests: a folder of the test's own, the programs it starts
# (each ended when it ends), and the checks of the installed tools' answers.
set -eu
work=$(mktemp -d "${AUTOPKGTEST_TMP:-/tmp}/fgpid-test.XXXXXX")
started=""
finish() {
    status=$?
    for pid in $started; do
        kill "$pid" 2>/dev/null || true
    done
    if [ "$status" -ne 0 ]; then
        for log in "$work"/*.log; do
            [ -s "$log" ] || continue
            echo "----- $log"
            tail -n 40 "$log"
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap finish EXIT INT TERM

fail() {
    echo "FAIL: $*"
    exit 1
}

# The installed programs, never a build's.
fgpid=/usr/bin/fgpid
fgpid_watch=/usr/bin/fgpid-watch
[ -x "$fgpid" ] && [ -x "$fgpid_watch" ] || fail "fgpid and fgpid-watch are not installed in /usr/bin"

# Starts a program in the background, its output to work/NAME.log; its pid
# in $last.
start() {
    name=$1
    shift
    "$@" >"$work/$name.log" 2>&1 &
    last=$!
    started="$last $started"
}

# Until COMMAND succeeds, or ten seconds have passed.
eventually() {
    tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || return 1
        sleep 0.1
    done
}

# The line fgpid prints with this environment (and the command it runs
# under, last), and its exit status.
answer() {
    env "$@" "$fgpid" 2>"$work/fgpid.err" && echo " 0" || echo " $?"
}

# fgpid with this environment says EXPECTED (a pid, exit status 0, or "No
# active window", 1) within ten seconds: a window just opened may not be in
# front yet.
says() {
    expected=$1
    shift
    case $expected in
        "No active window") want="$expected 1" ;;
        *) want="$expected 0" ;;
    esac
    tries=0
    while got=$(answer "$@" | tr '\n' ' ' | sed 's/  */ /g; s/ $//') && [ "$got" != "$want" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || fail "fgpid says '$got', not '$want'"
        sleep 0.2
    done
    [ ! -s "$work/fgpid.err" ] || fail "fgpid wrote to standard error: $(cat "$work/fgpid.err")"
    echo "ok: fgpid says $expected"
}

# fgpid-watch with this environment (and the command it runs under, such
# as setpriv, last), its lines in work/watch.log.
watch_start() {
    start watch env "$@" "$fgpid_watch"
    watching=$last
}

# fgpid-watch's last line is EXPECTED, within ten seconds.
watch_says() {
    expected=$1
    eventually sh -c '[ "$(tail -n 1 "$0")" = "$1" ]' "$work/watch.log" "$expected" ||
        fail "fgpid-watch's lines are not ending with $expected: $(tr '\n' ' ' <"$work/watch.log")"
    echo "ok: fgpid-watch says $expected"
}

watch_stop() {
    kill "$watching"
    wait "$watching" 2>/dev/null || true
}

# The variables of the caller's desktop, none of which the test's may see.
clean_env="-u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK -u HYPRLAND_INSTANCE_SIGNATURE -u NIRI_SOCKET -u XAUTHORITY
    -u DBUS_SESSION_BUS_ADDRESS -u XDG_CURRENT_DESKTOP"

# A session bus of the test's own at work/NAME; its address in $bus.
start_bus() {
    start "$1" dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/$1" --print-address
    eventually test -S "$work/$1" || fail "dbus-daemon did not start"
    bus="unix:path=$work/$1"
}

# A Wayland window of zenity's, its pid in $last. NO_AT_BRIDGE: no
# accessibility bus to start for it.
open_zenity() {
    name=$1
    shift
    start "zenity-$name" env "$@" GDK_BACKEND=wayland NO_AT_BRIDGE=1 zenity --info --text "fgpid test"
}
