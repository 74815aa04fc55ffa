# Sourced by the scripts that run the suite. X servers listen on abstract
# sockets as well as on their socket files, and abstract sockets belong to
# the network namespace, not to the file system: a test's X client in a
# Debian root (a chroot, its own /tmp) could reach another root's or the
# machine's X server of the same display number. So the suite runs in a
# network namespace of its own where this user may make one (root, as CI
# and script/fresh-machine run it), and there meets only the servers it
# started itself. Elsewhere it runs as it is.
own_network() {
    if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
        unshare --net "$@"
    else
        "$@"
    fi
}
