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

# Runs a command in root as root, with a clean environment.
in_root() {
    local root=$1
    shift
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}
