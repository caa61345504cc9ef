# shellcheck shell=bash
# Shared by the set-up scripts: root for apt, the package lists, one build.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# missing_packages PACKAGE...: prints those of them that are not installed.
# Only the package's state counts, not what is selected for it: a held package
# ("hold ok installed") is installed. One dpkg-query per package: one of
# several architectures may be installed while another is only known, so any
# instance installed counts.
missing_packages() {
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx 'installed'; then
            printf '%s\n' "$package"
        fi
    done
}

# install_packages LIST...: the packages named in the lists (# starts a
# comment). apt is called only for those not installed, so a machine that has
# everything (held packages included) needs neither root nor the network, and
# apt is never asked to change a package that is already there. Root calls
# apt itself, any other user through sudo; without sudo the run stops here and
# names what is missing.
install_packages() {
    local missing
    # shellcheck disable=SC2046
    missing=$(missing_packages $(sed 's/#.*//' "$@") | tr '\n' ' ')
    missing=${missing% }
    if [ -z "$missing" ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
        echo "scripts/${0##*/}: missing packages: $missing; installing them needs root (or sudo)" >&2
        exit 1
    fi
    as_root apt-get update
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
}

# build DIR [cmake options...]
build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@"
    cmake --build "$dir" -j"$(nproc)"
}
