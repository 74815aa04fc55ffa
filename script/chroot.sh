# Mounting, entering and leaving a Debian root made by script/debian-root.
# Sourced by script/fresh-machine and script/newer-desktops.

# Mounts what programs and the tests need in root: its own mount point (so
# that tests may make mounts private in it), /proc, /sys, /dev, a fresh /tmp,
# the shared package cache, this machine's resolver.
chroot_mount() {
    local root=$1 packages=$2
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --make-rslave "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp" -o mode=1777
    mkdir -p "$packages/partial" "$root/var/cache/apt/archives"
    mount --bind "$packages" "$root/var/cache/apt/archives"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
}

# Ends whatever still runs in root, and unmounts everything under it.
chroot_unmount() {
    local root=$1 proc
    for proc in /proc/[0-9]*; do
        if [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ]; then
            kill -KILL "${proc#/proc/}" 2>/dev/null || true
        fi
    done
    sleep 0.2
    umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null || true
}

# The environment of a command in a root: a clean one (one word each).
root_env="PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb"

# Runs a command in root as root, with a clean environment.
in_root() {
    local root=$1
    shift
    # shellcheck disable=SC2086 # one word per variable
    chroot "$root" /usr/bin/env -i $root_env "$@"
}

# The same in a network namespace of its own, for tests: no network, and
# none of the machine's abstract sockets, which X servers listen on (one in
# a chroot shares them with every X server on the machine, so that its
# clients could reach another server of the same display number).
in_root_isolated() {
    local root=$1
    shift
    # shellcheck disable=SC2086 # as above
    unshare --net chroot "$root" /usr/bin/env -i $root_env "$@"
}

# The status of a script whose root the archive could not make that day
# (EX_TEMPFAIL): debootstrap or apt failed, which on Debian unstable, a
# moving target, happens mid-transition through no fault of the project.
archive_failed=75

# Prints the path of a root kept beside the pristine ones: a copy of suite's
# pristine root with packages installed, made again when the list changes.
# APT-OPTIONS, if given, go to each apt-get. When debootstrap or apt fails it
# shows the end of the log, says so in one line and returns $archive_failed.
#   kept_root NAME SUITE PACKAGES [APT-OPTIONS]
kept_root() {
    local name=$1 suite=$2 packages=$3 apt_options=${4:-} cache=${FGPID_ROOT_CACHE:-/var/cache/fgpid/roots} root pristine
    root=$cache/$name
    if [ "$(cat "$root/.fgpid-packages" 2>/dev/null)" != "$packages" ]; then
        if ! pristine=$(script/debian-root "$suite"); then
            echo "$name: the archive could not make a Debian $suite root today (debootstrap failed)" >&2
            return $archive_failed
        fi
        echo "$name: installing $packages in a copy of $pristine" >&2
        rm -rf "$root.new"
        cp -a "$pristine" "$root.new"
        chroot_mount "$root.new" "$cache/apt-archives-$suite"
        if ! in_root "$root.new" sh -c "apt-get $apt_options update -q && DEBIAN_FRONTEND=noninteractive \
                apt-get $apt_options install -y -q --no-install-recommends $packages" >"$cache/$name.log" 2>&1; then
            chroot_unmount "$root.new"
            tail -20 "$cache/$name.log" >&2
            local reason
            reason=$(grep -E '^E: ' "$cache/$name.log" | tail -n 1)
            [ -n "$reason" ] || reason=$(tail -n 1 "$cache/$name.log")
            echo "$name: the archive could not make the root today (apt: $reason)" >&2
            return $archive_failed
        fi
        chroot_unmount "$root.new"
        echo "$packages" >"$root.new/.fgpid-packages"
        rm -rf "$root"
        mv "$root.new" "$root"
    fi
    echo "$root"
}
