# Sourced by the scripts that run the suite. An X server listens on a socket
# file in /tmp/.X11-unix and on an abstract socket of the same name, and
# takes a display number whose lock file (/tmp/.X<n>-lock) and sockets are
# free. The abstract socket belongs to the network namespace, the others to
# /tmp: in a Debian root (a chroot, a /tmp of its own) a test's X client
# could reach the machine's X server of a number that has none in the root.
# So the suite runs with a network namespace and a /tmp of its own where
# this user may make them (root, as CI and script/fresh-machine run it):
# every X server it starts and every client of one meet only each other,
# and no server of the machine's is touched. An X server also compiles its
# keymap to /var/lib/xkb/server-<n>.xkm, reads it back and removes it: two
# servers of one number in two such suites would race on that file ("Failed
# to activate virtual core keyboard", seen), so that folder is the suite's
# own too. The suite's /tmp is a folder of /var/tmp, on disk, removed after
# the run: each Wine test's prefix takes nearly 600 MB, which a /tmp in
# memory would take from a small machine's RAM. Elsewhere (not root, or a
# checkout under /tmp, which a /tmp of its own would hide) it runs as it is.
in_own_namespaces() {
    local top own_tmp status=0
    top=$(pwd -P)
    if [ "$(id -u)" = 0 ] && [ "${top#/tmp/}" = "$top" ] && unshare --net --mount true 2>/dev/null; then
        own_tmp=$(mktemp -d /var/tmp/fgpid-suite-tmp.XXXXXX)
        chmod 1777 "$own_tmp"
        # shellcheck disable=SC2016 # expanded by the inner shell
        unshare --net --mount sh -c 'mount --bind "$0" /tmp &&
            { [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=755 fgpid-xkb /var/lib/xkb; } && exec "$@"' \
            "$own_tmp" "$@" || status=$?
        rm -rf "$own_tmp"
        return "$status"
    else
        "$@"
    fi
}
