# Sourced by run.sh and test.sh: installs the Debian packages that are missing, with sudo
# when not root. Only the packages needed to build are required: where sudo is missing or does
# not allow the commands it needs, a missing one stops the command with the line that installs
# it as root, while the others are left out (the tests that need them are skipped) and named
# by install_hint at the end. Nothing is downloaded from anywhere else.

# The compiler, CMake and Qt's development packages: nothing builds without them.
BUILD_PACKAGES=(g++ make cmake qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev)
# What the program uses where it finds it, as the package recommends: Tahoma for the window,
# Qt's own dialogs in the user's language, and Qt on Wayland without Xwayland.
RUN_PACKAGES=(fonts-wine qt6-translations-l10n qt6-wayland)
# Headless windows, the real-window test, the on-disk erasure test and package checks.
TEST_PACKAGES=(xvfb xauth xdotool x11-utils imagemagick e2fsprogs xfsprogs btrfs-progs
               util-linux dbus desktop-file-utils appstream dpkg-dev file lintian devscripts)
# The Wayland test: a compositor, and AT-SPI to drive the program.
TEST_PACKAGES+=(weston at-spi2-core python3-gi gir1.2-atspi-2.0)
# Fonts with CJK and emoji, which the list falls back to: they must not move its rows.
TEST_PACKAGES+=(fonts-wqy-microhei fonts-noto-color-emoji)
# German locale data and the C library's messages, to see that reasons stay English.
TEST_PACKAGES+=(locales)
# The screen reader test: Orca, and a light window manager that gives the window the keyboard.
TEST_PACKAGES+=(orca openbox)
# The on-disk erasure test: a disk that loses writes (a FUSE file server built against
# libfuse3), and file systems served through FUSE.
TEST_PACKAGES+=(pkg-config libfuse3-dev fuse3 ntfs-3g exfat-fuse exfatprogs)
# FUSE drivers told apart by what serves them: ext4 through fuse2fs, a folder through bindfs.
TEST_PACKAGES+=(fuse2fs bindfs mergerfs)
# The command line stopped while it binds a long list: strace slows each look.
TEST_PACKAGES+=(strace)
# tovrin-erase's completion, completed as bash does it; python3 reads its JSON and plays its
# terminal.
TEST_PACKAGES+=(bash-completion python3)

# The packages left out because they could not be installed here; install_hint names them.
PACKAGES_LEFT=()

# missing_packages PACKAGE...: those of them that are not installed, one a line.
missing_packages() {
    local package status
    for package in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        [ "$status" = "install ok installed" ] || echo "$package"
    done
}

# root_install_line PACKAGE...: the one command that installs them as root.
root_install_line() {
    echo "su -c 'apt-get update && apt-get install --no-install-recommends $*'"
}

# ensure_packages PACKAGE... [--optional PACKAGE...]: installs what is missing, as root or
# through sudo. Where it cannot, a missing package before --optional stops the command with the
# line that installs everything missing; those after it are only noted in PACKAGES_LEFT.
ensure_packages() {
    local required=() optional=() package past=""
    for package in "$@"; do
        if [ "$package" = --optional ]; then
            past=1
        elif [ -n "$past" ]; then
            optional+=("$package")
        else
            required+=("$package")
        fi
    done
    local missing_required missing_optional
    mapfile -t missing_required < <(missing_packages "${required[@]}")
    mapfile -t missing_optional < <(missing_packages "${optional[@]}")
    local missing=("${missing_required[@]}" "${missing_optional[@]}")
    [ ${#missing[@]} -eq 0 ] && return 0
    local update=(apt-get update -q)
    local install=(apt-get install -y -q --no-install-recommends "${missing[@]}")
    local quiet=(env DEBIAN_FRONTEND=noninteractive)
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
        # A Debian installed with a root password gives its first user no sudo, and a sudo
        # may allow apt-get alone: without the environment, apt asks its questions, if any, at
        # the terminal.
        if sudo_allows "${update[@]}" && sudo_allows "${quiet[@]}" "${install[@]}"; then
            install=("${quiet[@]}" "${install[@]}")
        elif ! sudo_allows "${update[@]}" || ! sudo_allows "${install[@]}"; then
            if [ ${#missing_required[@]} -gt 0 ]; then
                echo >&2 "These Debian packages are missing: ${missing[*]}"
                echo >&2 "Stopped: the build needs ${missing_required[*]}; installing" \
                    "packages needs root, and ${SUDO_REFUSAL:-sudo refused}."
                echo >&2 "Install them as root, then run this command again:"
                echo >&2 "    $(root_install_line "${missing[@]}")"
                exit 1
            fi
            echo "Left out, as installing packages needs root and" \
                "${SUDO_REFUSAL:-sudo refused}: ${missing[*]}"
            PACKAGES_LEFT+=("${missing[@]}")
            return 0
        fi
    else
        install=("${quiet[@]}" "${install[@]}")
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" "${update[@]}"
    "${sudo[@]}" "${install[@]}"
}

# install_hint WHAT_THEY_GIVE: where packages were left out, what they would give and, last,
# the one line that installs them as root.
install_hint() {
    [ ${#PACKAGES_LEFT[@]} -gt 0 ] || return 0
    echo "$1 Install them as root, then run this command again:"
    echo "    $(root_install_line "${PACKAGES_LEFT[@]}")"
}

# sudo_allows COMMAND...: whether sudo runs exactly this command for us, as `sudo -l` lists it.
# Where sudo wants a password first, it is asked once, at the terminal. When not, SUDO_REFUSAL
# says why.
sudo_allows() {
    if ! command -v sudo >/dev/null; then
        SUDO_REFUSAL="sudo is not installed"
        return 1
    fi
    local refusal
    refusal=$(LC_ALL=C sudo -n -l "$@" 2>&1 >/dev/null) && return 0
    if grep -q "password is required" <<<"$refusal"; then
        if [ ! -t 0 ]; then
            SUDO_REFUSAL="sudo wants a password, and there is no terminal to ask for it at"
            return 1
        fi
        if [ -n "${SUDO_ASKED:-}" ]; then
            return 1
        fi
        SUDO_ASKED=1
        if ! sudo -v; then
            SUDO_REFUSAL="sudo did not take the password"
            return 1
        fi
        sudo -n -l "$@" >/dev/null 2>&1 && return 0
    fi
    SUDO_REFUSAL="sudo does not allow '$*' here"
    return 1
}

# build_tree SOURCE BUILD [CMAKE_ARGUMENT...]: configures and builds in the given folder;
# extra arguments go to cmake. BUILD_TARGETS, when set, names the only targets to build.
build_tree() {
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" "$@" || return
    local targets=()
    [ -z "${BUILD_TARGETS:-}" ] || targets=(--target $BUILD_TARGETS)
    cmake --build "$build" -j"$(nproc)" "${targets[@]}"
}
