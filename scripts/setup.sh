# Sourced by run.sh and test.sh: installs the Debian packages that are missing, with sudo
# when not root. Without root or a working sudo it says what to install and stops. Nothing is
# downloaded from anywhere else.

BUILD_PACKAGES=(g++ make cmake qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
                fonts-wine)
# Qt's own dialogs in the user's language, and Qt on Wayland without Xwayland.
BUILD_PACKAGES+=(qt6-translations-l10n qt6-wayland)
# Headless windows, the real-window test, the on-disk erasure test and package checks.
TEST_PACKAGES=(xvfb xauth xdotool x11-utils imagemagick e2fsprogs xfsprogs btrfs-progs
               util-linux dbus desktop-file-utils appstream dpkg-dev file lintian devscripts)
# The Wayland test: a compositor, and AT-SPI to drive the program.
TEST_PACKAGES+=(weston at-spi2-core python3-gi gir1.2-atspi-2.0)
# Fonts with CJK and emoji, which the list falls back to: they must not move its rows.
TEST_PACKAGES+=(fonts-wqy-microhei fonts-noto-color-emoji)
# German locale data and the C library's messages, to see that reasons stay English.
TEST_PACKAGES+=(locales)

ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        local status
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        [ "$status" = "install ok installed" ] || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        # A Debian installed with a root password gives its first user no sudo.
        if ! command -v sudo >/dev/null || ! sudo -v; then
            echo >&2 "These Debian packages are missing: ${missing[*]}"
            echo >&2 "Install them as root, then run this command again:"
            echo >&2 "    su -c 'apt-get install ${missing[*]}'"
            echo >&2 "Stopped: installing packages needs root, and sudo is missing or refused."
            exit 1
        fi
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures and builds in the given folder; extra arguments go to cmake. BUILD_TARGETS, when
# set, names the only targets to build.
build_project() {
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" "$@"
    local targets=()
    [ -z "${BUILD_TARGETS:-}" ] || targets=(--target $BUILD_TARGETS)
    cmake --build "$build" -j"$(nproc)" "${targets[@]}"
}
