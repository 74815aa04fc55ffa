# Installs the Debian/Ubuntu packages named in its arguments that are missing.
# Sourced by script/run and script/test. Quick when all are present.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "fgpid: installing packages needs root or sudo: $*" >&2
        return 1
    fi
}

need_packages() {
    missing=""
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
            missing="$missing $package"
        fi
    done
    [ -n "$missing" ] || return 0

    echo "fgpid: installing$missing" >&2
    case "$missing" in
        *:i386*)
            dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386 ;;
    esac
    as_root apt-get update -q
    # shellcheck disable=SC2086 # one word per package
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

# What building the native tool needs.
BUILD_PACKAGES="cmake g++ make pkgconf libxcb1-dev libxcb-res0-dev rapidjson-dev libdbus-1-dev libwayland-dev"

# What the Windows build, the tests and their peers need besides.
TEST_PACKAGES="$BUILD_PACKAGES libgtest-dev g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 xvfb
    openbox twm marco mate-settings-daemon-common icewm xfwm4 awesome fluxbox x11-utils xdotool sway foot jq util-linux clang-tidy cppcheck git
    kwin-wayland gnome-shell xwayland zenity dbus-daemon libglib2.0-bin
    hyperfine time gnuplot-nox dpkg-dev file lintian rpm rpmlint cpio unzip man-db groff-base"
