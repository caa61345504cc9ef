#!/bin/bash
# missing_packages read against a dpkg database of our own: a package counts
# as installed by its state alone, whatever is selected for it.
# Usage: missing_packages_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
admin_dir=$2/dpkg
rm -rf "$admin_dir"
mkdir -p "$admin_dir/updates"
trap 'rm -rf "$admin_dir"' EXIT

# package, architecture, status
entries=(
    "plain amd64 install ok installed"
    "held amd64 hold ok installed"
    "leaving amd64 deinstall ok installed"
    "removed amd64 deinstall ok config-files"
    "unpacked amd64 install ok unpacked"
    "twoarch i386 deinstall ok config-files"
    "twoarch amd64 install ok installed"
)
for entry in "${entries[@]}"; do
    read -r package arch status <<<"$entry"
    printf 'Package: %s\nStatus: %s\nMaintainer: nobody\nMulti-Arch: same\nArchitecture: %s\nVersion: 1\nDescription: x\n\n' \
        "$package" "$status" "$arch"
done >"$admin_dir/status"

# shellcheck disable=SC1091
source "$source_dir/scripts/common.sh"
missing=$(DPKG_ADMINDIR=$admin_dir missing_packages plain held leaving removed unpacked twoarch absent \
          | tr '\n' ' ')
expected="removed unpacked absent "
if [ "$missing" != "$expected" ]; then
    echo "missing_packages printed '$missing', expected '$expected'" >&2
    exit 1
fi
echo "missing_packages: $missing"
