#!/usr/bin/env bash
# Drives the built host against the real tunnel chain: pkexec (with its own
# system bus and polkitd), wg-quick, wireguard-go, nftables and resolvconf.
#
# Everything happens in private namespaces: a mount namespace with tmpfs on
# /tmp, /run and /usr/local/bin and an overlay on /etc (resolvconf rewrites
# /etc/resolv.conf), a PID namespace whose end takes every process along, and
# network namespaces of the test's own, "client" for the host and "server" for
# a wireguard-go peer, joined by a veth pair. No traffic leaves them.
#
# usage: real_tunnel_test.sh HOST_EXECUTABLE
# Exits 77 (skipped) without root or without the tunnel programs.
set -euo pipefail

readonly SKIP=77
# The tunnel tools live in sbin, which a caller's PATH may lack.
export PATH="$PATH:/usr/sbin:/sbin"
readonly REQUIRED_PROGRAMS=(unshare ip wg wg-quick wireguard-go nft resolvconf pkexec bash
                            dbus-daemon dbus-send ping sysctl cmp od)
readonly POLKITD=/usr/lib/polkit-1/polkitd

# Outer veth addresses and tunnel addresses, all from documentation ranges.
readonly SERVER_VETH=192.0.2.1 CLIENT_VETH=192.0.2.2
readonly SERVER_TUN4=198.51.100.1 CLIENT_TUN4=198.51.100.2
readonly SERVER_TUN6=2001:db8:1::1 CLIENT_TUN6=2001:db8:1::2
readonly SERVER_PORT=51820 SERVER_IF=wgpeer
readonly ACCOUNT=test-account-1 NODE=test-node-7 SESSION=4711

# Work files of the inner run; a tmpfs that goes with the mount namespace.
readonly WORK=/run/tunnel-test
FAILURES=0

skip() {
    echo "SKIPPED: $*" >&2
    exit "$SKIP"
}

preflight() {
    [ "$(id -u)" -eq 0 ] || skip "needs root for mount and network namespaces"
    local missing=() program
    for program in "${REQUIRED_PROGRAMS[@]}"; do
        command -v "$program" >/dev/null || missing+=("$program")
    done
    [ -x "$POLKITD" ] || missing+=("$POLKITD")
    [ -c /dev/net/tun ] || missing+=(/dev/net/tun)
    [ ${#missing[@]} -eq 0 ] ||
        skip "missing ${missing[*]} (install scripts/packages/tunnel.txt)"
}

fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

# --- private file system -----------------------------------------------------

# The host may live under /tmp or /run: it is copied through a descriptor
# opened before those are covered.
private_file_system() {
    local host=$1
    exec 3<"$host"
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir -p "$WORK"/etc-upper "$WORK"/etc-work /run/dbus
    cp /proc/self/fd/3 "$WORK/host"
    chmod 0755 "$WORK/host"
    exec 3<&-
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin
    mount -t overlay overlay \
        -o "lowerdir=/etc,upperdir=$WORK/etc-upper,workdir=$WORK/etc-work" /etc
}

# --- system bus and polkit ---------------------------------------------------

wait_for() {
    local what=$1 tries=200
    shift
    until "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "timed out waiting for $what" >&2; return 1; }
        sleep 0.05
    done
}

name_has_owner() {
    [[ $(dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1") == *"boolean true"* ]]
}

start_polkit() {
    dbus-daemon --system --nofork --nopidfile >"$WORK/dbus.log" 2>&1 &
    DBUS_PID=$!
    wait_for "the system bus" name_has_owner org.freedesktop.DBus
    "$POLKITD" --no-debug >"$WORK/polkitd.log" 2>&1 &
    POLKITD_PID=$!
    wait_for "polkitd" name_has_owner org.freedesktop.PolicyKit1
}

# --- network -----------------------------------------------------------------

in_client() { ip netns exec client "$@"; }
in_server() { ip netns exec server "$@"; }

make_networks() {
    ip netns add client
    ip netns add server
    ip link add veth-c netns client type veth peer name veth-s netns server
    in_client ip link set lo up
    in_server ip link set lo up
    in_client ip addr add "$CLIENT_VETH/24" dev veth-c
    in_server ip addr add "$SERVER_VETH/24" dev veth-s
    in_client ip link set veth-c up
    in_server ip link set veth-s up
}

# A wireguard-go peer in the server namespace that knows the client's key.
start_server_peer() {
    local client_public=$1
    (umask 077 && wg genkey >"$WORK/server.key")
    SERVER_PUBLIC=$(wg pubkey <"$WORK/server.key")
    # Not through in_server: $! must be the peer's own process.
    ip netns exec server wireguard-go -f "$SERVER_IF" >"$WORK/server-peer.log" 2>&1 &
    SERVER_PEER_PID=$!
    wait_for "the server peer" test -S "/run/wireguard/$SERVER_IF.sock"
    in_server wg set "$SERVER_IF" listen-port "$SERVER_PORT" private-key "$WORK/server.key" \
        peer "$client_public" allowed-ips "$CLIENT_TUN4/32,$CLIENT_TUN6/128"
    in_server ip addr add "$SERVER_TUN4/24" dev "$SERVER_IF"
    in_server ip -6 addr add "$SERVER_TUN6/64" dev "$SERVER_IF"
    in_server ip link set "$SERVER_IF" up
}

# Policy-routing rules, nftables tables and resolver entries of the client.
client_routing_state() {
    in_client ip -4 rule show
    in_client ip -6 rule show
    in_client nft list tables
    resolvconf -l
}

# --- host runs ---------------------------------------------------------------

# One native-messaging frame: 32-bit little-endian length, then the body.
write_frame() {
    local body=$1 length
    length=$(LC_ALL=C; echo "${#body}")
    printf '%b' "$(printf '\\x%02x' $((length & 255)) $((length >> 8 & 255)) \
        $((length >> 16 & 255)) $((length >> 24 & 255)))"
    printf '%s' "$body"
}

# A read-only layer that, laid over a program's directory, hides that program
# alone: its entry is an overlay whiteout (a 0/0 character device).
whiteout_layer() {
    local program=$1 layer=$WORK/without-${1##*/}
    if [ ! -d "$layer" ]; then
        mkdir "$layer"
        mknod "$layer/${program##*/}" c 0 0
    fi
    echo "$layer"
}

# in_client_hiding HIDDEN COMMAND...: runs COMMAND in the client namespace;
# with HIDDEN given, in a mount namespace of its own where HIDDEN is missing
# for this run only: a directory becomes an empty tmpfs, a program vanishes
# from its directory and the rest of that directory stays.
in_client_hiding() {
    local hidden=$1
    shift
    # shellcheck disable=SC2016 # expanded by the inner bash
    if [ -z "$hidden" ]; then
        in_client "$@"
    elif [ -d "$hidden" ]; then
        in_client unshare --mount bash -c 'mount -t tmpfs tmpfs "$1" && shift && exec "$@"' \
            hide "$hidden" "$@"
    else
        in_client unshare --mount bash -c \
            'mount -t overlay overlay -o "lowerdir=$1:$2" "$2" && shift 2 && exec "$@"' \
            hide "$(whiteout_layer "$hidden")" "${hidden%/*}" "$@"
    fi
}

start_host() {
    in_client_hiding "${1:-}" "$WORK/host"
}

# run_host NAME REQUEST [HIDDEN]: the host's stdout goes to
# $WORK/NAME.out, its stderr to $WORK/NAME.err. Sets ROUND_TRIP_MS.
run_host() {
    local name=$1 request=$2 hidden=${3:-} started status=0
    write_frame "$request" >"$WORK/$name.in"
    started=$(date +%s%N)
    start_host "$hidden" <"$WORK/$name.in" >"$WORK/$name.out" 2>"$WORK/$name.err" ||
        status=$?
    ROUND_TRIP_MS=$((($(date +%s%N) - started) / 1000000))
    [ "$status" -eq 0 ] || fail "$name: host exited $status"
}

# expect_reply NAME REQUEST REPLY [HIDDEN]: the host's whole stdout is
# exactly one frame holding REPLY.
expect_reply() {
    local name=$1 request=$2 reply=$3 hidden=${4:-}
    run_host "$name" "$request" "$hidden"
    write_frame "$reply" >"$WORK/$name.expected"
    if ! cmp -s "$WORK/$name.expected" "$WORK/$name.out"; then
        fail "$name: reply stream differs"
        echo "expected:" >&2; od -c "$WORK/$name.expected" >&2
        echo "got:" >&2; od -c "$WORK/$name.out" >&2
        echo "host stderr:" >&2; cat "$WORK/$name.err" >&2
    fi
}

expect_file() {
    local label=$1 path=$2 content=$3
    if ! cmp -s <(printf '%s' "$content") "$path"; then
        fail "$label: $path differs"
        diff <(printf '%s' "$content") "$path" >&2 || true
    fi
}

expect_absent() {
    [ ! -e "$2" ] || fail "$1: $2 still exists"
}

has_interface() { in_client ip link show wg98 >/dev/null 2>&1; }

handshake_done() {
    local peer seconds
    read -r peer seconds < <(in_client wg show wg98 latest-handshakes)
    [ -n "$peer" ] && [ "${seconds:-0}" -ne 0 ]
}

# The server's tunnel addresses exist only behind the server peer.
ping_through_tunnel() {
    local address=$1
    in_client ping -n -q -c 1 -W 2 "$address" >/dev/null ||
        in_client ping -n -q -c 1 -W 2 "$address" >/dev/null
}

connect_request() {
    local private_key=$1
    printf '{"type":"connect","params":{"wgPrivateKey":"%s","ipV4":"%s","ipV6":"%s",' \
        "$private_key" "$CLIENT_TUN4" "$CLIENT_TUN6"
    printf '"hostPublicKey":"%s","host":"%s","port":%d,' "$SERVER_PUBLIC" "$SERVER_VETH" "$SERVER_PORT"
    printf '"address":"%s","sessionId":%d,"nodeAddress":"%s"}}' "$ACCOUNT" "$SESSION" "$NODE"
}

expected_config() {
    local private_key=$1
    printf '%s\n' "[Interface]" "PrivateKey = $private_key" "ListenPort = 52487" \
        "Address = $CLIENT_TUN4/32, $CLIENT_TUN6/128" "DNS = 10.8.0.1" "[Peer]" \
        "PublicKey = $SERVER_PUBLIC" "AllowedIPs = 0.0.0.0/0, ::/0" \
        "Endpoint = $SERVER_VETH:$SERVER_PORT" "PersistentKeepalive = 15"
}

# --- the checks --------------------------------------------------------------

check_connect() {
    local client_key=$1 record
    record=$(printf '{"address":"%s","interface":"wg98","nodeAddress":"%s","sessionId":%d}' \
        "$ACCOUNT" "$NODE" "$SESSION")

    expect_reply connect "$(connect_request "$client_key")" "{\"result\":true,\"response\":$record}"
    echo "connect round trip with the real chain: $ROUND_TRIP_MS ms"
    expect_file connect /tmp/wg98.conf "$(expected_config "$client_key")"$'\n'
    expect_file connect /tmp/WG_status.json "$record"
    # The chain did print (wg-quick traces its commands), but not on the reply.
    grep -q 'wg setconf wg98' "$WORK/connect.err" ||
        fail "connect: wg-quick's trace did not reach the host's stderr"

    has_interface || fail "connect: no wg98 in the client namespace"
    wait_for "a handshake" handshake_done || fail "connect: no handshake with the server peer"
    ping_through_tunnel "$SERVER_TUN4" || fail "connect: no IPv4 ping over the tunnel"
    ping_through_tunnel "$SERVER_TUN6" || fail "connect: no IPv6 ping over the tunnel"
    grep -q '^nameserver 10.8.0.1$' /etc/resolv.conf || fail "connect: no DNS entry"
    # Output taken whole: grep -q stopping early fails a pipeline under pipefail.
    [[ $(in_client ip -4 rule show) == *"suppress_prefixlength 0"* ]] ||
        fail "connect: no policy-routing rules"

    expect_reply status '{"type":"status"}' "{\"result\":true, \"response\":$record}"
}

# pkexec that finds no polkit authority (no system bus) refuses with 127: the
# tunnel stays up, and so does its record.
check_disconnect_refused() {
    local record
    record=$(cat /tmp/WG_status.json)
    expect_reply disconnect-refused '{"type":"disconnect"}' '{"error":"tunnel command failed"}' \
        /run/dbus
    has_interface || fail "refused disconnect: wg98 went away"
    expect_file "refused disconnect" /tmp/WG_status.json "$record"
}

check_disconnect() {
    local baseline=$1
    expect_reply disconnect '{"type":"disconnect"}' '{"result":true}'
    ! has_interface || fail "disconnect: wg98 still exists"
    expect_absent disconnect /tmp/WG_status.json
    expect_absent disconnect /run/wireguard/wg98.sock
    ! grep -q '10.8.0.1' /etc/resolv.conf || fail "disconnect: DNS entry left behind"
    [ "$(client_routing_state)" = "$baseline" ] ||
        fail "disconnect: rules, tables or resolver entries left behind"
    expect_reply status-after-disconnect '{"type":"status"}' '{"result":false}'
}

# A connect with a malformed key over a running tunnel: its down step ends
# that tunnel, its up step fails, and no record or rule is left.
check_malformed_key() {
    local client_key=$1 baseline=$2
    run_host reconnect "$(connect_request "$client_key")"
    has_interface || fail "reconnect: no wg98"
    [ -e /tmp/WG_status.json ] || fail "reconnect: no status record"

    expect_reply bad-key "$(connect_request not-a-key)" '{"error":"tunnel command failed"}'
    ! has_interface || fail "bad key: wg98 left behind"
    expect_absent "bad key" /tmp/WG_status.json
    [ "$(client_routing_state)" = "$baseline" ] ||
        fail "bad key: rules, tables or resolver entries left behind"
}

# Without /dev/net/tun wireguard-go cannot make its device and says so on
# its stdout; that must end on the host's stderr, never on its reply stream.
check_no_tun_device() {
    local client_key=$1 baseline=$2
    if [ -e /sys/module/wireguard ]; then
        echo "note: kernel WireGuard present, wg-quick will not start wireguard-go; no-tun case not run"
        return
    fi
    expect_reply no-tun "$(connect_request "$client_key")" \
        '{"error":"tunnel command failed"}' /dev/net
    grep -q 'Failed to create TUN device' "$WORK/no-tun.err" ||
        fail "no tun: wireguard-go's error did not reach the host's stderr"
    ! has_interface || fail "no tun: wg98 left behind"
    expect_absent "no tun" /tmp/WG_status.json
    [ "$(client_routing_state)" = "$baseline" ] ||
        fail "no tun: rules, tables or resolver entries left behind"
}

# The command line the host runs for a connect, for running it without the
# host: its exit status is what the host goes by.
tunnel_up_command_line() {
    printf "pkexec bash -c 'wg-quick down %s; wg-quick up %s'" /tmp/wg98.conf /tmp/wg98.conf
}

# Without resolvconf, wg-quick down removes wg98, its rules and its nftables
# table but not its resolver entry, and carries on: that entry is dropped here,
# and everything else must be as it was before the tunnel.
expect_baseline_but_resolver() {
    local label=$1 baseline=$2
    resolvconf -d wg98 -f
    [ "$(client_routing_state)" = "$baseline" ] ||
        fail "$label: rules or tables left behind"
}

# resolvconf is only a suggestion of wireguard-tools, and the configuration
# always has a DNS line. A connect over a running tunnel then ends that tunnel
# in its down step, and its up step exits 127 at resolvconf and deletes its
# half-made wg98: the running tunnel's record must go with it.
check_connect_without_resolvconf() {
    local client_key=$1 baseline=$2 status=0
    run_host connect-before-no-resolvconf "$(connect_request "$client_key")"
    has_interface || fail "connect before no resolvconf: no wg98"
    [ -e /tmp/WG_status.json ] || fail "connect before no resolvconf: no status record"

    expect_reply connect-no-resolvconf "$(connect_request "$client_key")" \
        '{"error":"tunnel command failed"}' "$RESOLVCONF"
    grep -A1 -F '[#] resolvconf -a wg98' "$WORK/connect-no-resolvconf.err" |
        grep -q 'resolvconf: command not found' ||
        fail "connect without resolvconf: the up step did not fail at resolvconf"
    ! has_interface || fail "connect without resolvconf: wg98 left behind"
    expect_absent "connect without resolvconf" /tmp/WG_status.json
    expect_reply status-after-no-resolvconf '{"type":"status"}' '{"result":false}'
    expect_baseline_but_resolver "connect without resolvconf" "$baseline"

    # The same command line again, from the state the host left: its down
    # step finds no wg98 and its up step fails the same way.
    in_client_hiding "$RESOLVCONF" sh -c "$(tunnel_up_command_line)" \
        >"$WORK/chain-no-resolvconf.log" 2>&1 || status=$?
    [ "$status" -eq 127 ] ||
        fail "connect without resolvconf: the command line exited $status, not 127"
    ! has_interface || fail "connect without resolvconf: the command line left wg98 behind"
}

# wg-quick down without resolvconf still exits 0, so the tunnel is down as
# asked. Down steps that do fail with wg98 already gone (wg-quick's own 1 for
# a missing interface, pkexec's 127 when it finds no polkit authority) leave
# no tunnel either: a stale record goes, and the reply says the tunnel is down.
check_disconnect_without_resolvconf() {
    local client_key=$1 baseline=$2 record hidden
    run_host connect-before-down-no-resolvconf "$(connect_request "$client_key")"
    has_interface || fail "connect before down without resolvconf: no wg98"
    record=$(cat /tmp/WG_status.json)

    expect_reply disconnect-no-resolvconf '{"type":"disconnect"}' '{"result":true}' "$RESOLVCONF"
    grep -A1 -F '[#] resolvconf -d wg98' "$WORK/disconnect-no-resolvconf.err" |
        grep -q 'resolvconf: command not found' ||
        fail "disconnect without resolvconf: the down step did not miss resolvconf"
    ! has_interface || fail "disconnect without resolvconf: wg98 still exists"
    expect_absent "disconnect without resolvconf" /tmp/WG_status.json
    expect_baseline_but_resolver "disconnect without resolvconf" "$baseline"

    for hidden in "" /run/dbus; do
        (umask 077 && printf '%s' "$record" >/tmp/WG_status.json)
        expect_reply "disconnect-gone${hidden//\//-}" '{"type":"disconnect"}' '{"result":true}' \
            "$hidden"
        expect_absent "disconnect of a gone tunnel${hidden:+ without $hidden}" /tmp/WG_status.json
    done
    grep -q "\`wg98' is not a WireGuard interface" "$WORK/disconnect-gone.err" ||
        fail "disconnect of a gone tunnel: wg-quick down did not fail on the missing wg98"
}

# --- inner run (PID 1 of its own PID namespace) ------------------------------

stop_started() {
    local pid
    for pid in ${SERVER_PEER_PID:-} ${POLKITD_PID:-} ${DBUS_PID:-}; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

on_exit() {
    local status=$?
    stop_started
    [ "$status" -eq 0 ] || show_logs
}

show_logs() {
    local log
    for log in "$WORK"/*.log "$WORK"/*.err; do
        [ -s "$log" ] || continue
        echo "--- $log" >&2
        cat "$log" >&2
    done
}

inside() {
    local host=$1 client_key baseline
    RESOLVCONF=$(readlink -f "$(command -v resolvconf)")
    private_file_system "$host"
    trap on_exit EXIT
    start_polkit
    make_networks
    client_key=$(wg genkey)
    start_server_peer "$(wg pubkey <<<"$client_key")"
    baseline=$(client_routing_state)

    check_connect "$client_key"
    check_disconnect_refused
    check_disconnect "$baseline"
    check_malformed_key "$client_key" "$baseline"
    check_no_tun_device "$client_key" "$baseline"
    check_connect_without_resolvconf "$client_key" "$baseline"
    check_disconnect_without_resolvconf "$client_key" "$baseline"

    if [ "$FAILURES" -ne 0 ]; then
        echo "$FAILURES check(s) failed" >&2
        return 1
    fi
    echo "real tunnel: all checks passed"
}

main() {
    if [ "${1:-}" = --inside ]; then
        shift
        inside "$@"
        return
    fi
    [ $# -eq 1 ] || { echo "usage: $0 HOST_EXECUTABLE" >&2; exit 2; }
    local host
    host=$(realpath "$1")
    [ -x "$host" ] || { echo "no host executable at $host" >&2; exit 2; }
    preflight
    # --kill-child: when the test is stopped, the namespace's first process
    # dies and the kernel ends every process left in it.
    exec unshare --mount --pid --net --fork --mount-proc --kill-child \
        bash "$(realpath "$0")" --inside "$host" </dev/null
}

main "$@"
