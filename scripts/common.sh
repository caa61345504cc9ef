# shellcheck shell=bash
# Shared by the set-up scripts: root for apt, the package lists, one build.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# missing_packages PACKAGE...: prints those of them that are not installed.
# One dpkg-query per package: one of several architectures may be installed
# while another is only known, so any instance installed counts.
missing_packages() {
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -qx 'install ok installed'; then
            printf '%s\n' "$package"
        fi
    done
}

# install_packages LIST...: the packages named in the lists (# starts a
# comment). Root always updates and installs, so that a fresh machine gets
# everything. Any other user needs apt only for a missing package, and then
# sudo; without it the run stops here and names what is missing.
install_packages() {
    local packages missing
    packages=$(cat "$@" | sed 's/#.*//' | tr -s ' \n' ' ')
    if [ "$(id -u)" -ne 0 ]; then
        # shellcheck disable=SC2086
        missing=$(missing_packages $packages | tr '\n' ' ')
        missing=${missing% }
        if [ -z "$missing" ]; then
            return 0
        fi
        if ! command -v sudo >/dev/null; then
            echo "scripts/${0##*/}: missing packages: $missing; installing them needs root (or sudo)" >&2
            exit 1
        fi
    fi
    as_root apt-get update
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $packages
}

# build DIR [cmake options...]
build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@"
    cmake --build "$dir" -j"$(nproc)"
}
