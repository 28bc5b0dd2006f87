# Sourced by run.sh and test.sh: installs the Debian packages that are missing, with sudo
# when not root. Nothing is downloaded from anywhere else.

BUILD_PACKAGES=(g++ make cmake qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
                fonts-wine)
# Headless windows, the real-window test, the on-disk erasure test and package checks.
TEST_PACKAGES=(xvfb xauth xdotool x11-utils imagemagick e2fsprogs util-linux dbus
               desktop-file-utils appstream dpkg-dev file)

ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        local status
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        [ "$status" = "install ok installed" ] || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures and builds in the given folder; extra arguments go to cmake.
build_project() {
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" "$@"
    cmake --build "$build" -j"$(nproc)"
}
