#!/usr/bin/env bash
# netns_pair.sh up|down <name>: two network namespaces, <name>a and <name>b, joined by a veth
# pair whose ends carry the same names (<name>a in the first namespace, <name>b in the second),
# with 192.0.2.1/24 and 192.0.2.2/24 from the documentation range (RFC 5737). The namespaces
# have no other interface than their loopback, so nothing sent in them leaves the machine.
# Tests that need two hosts use it to make their own; "down" removes both (and the pair).
set -euo pipefail

usage() {
    echo "usage: $0 up|down <name of 1 to 14 characters>" >&2
    exit 2
}

cmd=${1:-}
name=${2:-}
[[ -n $name && ${#name} -le 14 && $name =~ ^[A-Za-z0-9_-]+$ ]] || usage
a=${name}a
b=${name}b

down() {
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
}

case $cmd in
up)
    trap down ERR
    ip netns add "$a"
    ip netns add "$b"
    ip link add "$a" netns "$a" type veth peer name "$b" netns "$b"
    ip -n "$a" addr add 192.0.2.1/24 dev "$a"
    ip -n "$b" addr add 192.0.2.2/24 dev "$b"
    for ns in "$a" "$b"; do
        ip -n "$ns" link set lo up
    done
    ip -n "$a" link set "$a" up
    ip -n "$b" link set "$b" up
    ;;
down)
    down
    ;;
*)
    usage
    ;;
esac
