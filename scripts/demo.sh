#!/usr/bin/env bash
# The virtual LAN on this machine: a supernode and two edges, each in a network namespace of its
# own on an underlay bridge, with a community password; a ping across the virtual LAN, the
# supernode's statistics, then everything is removed again.
set -euo pipefail
CVPN=$(readlink -f "${1:-build/app/cvpn}")
[ "$(id -u)" -eq 0 ] || { echo "demo: needs root (network namespaces and TAP devices)"; exit 1; }

P=cvpndemo$$
WORK=$(mktemp -d /tmp/cvpn-demo.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in sn e1 e2; do ip netns del "$P-$n" 2>/dev/null || true; done
  ip netns del "$P-ul" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "underlay: namespaces $P-sn, $P-e1, $P-e2 on a bridge (10.99.0.0/24)"
ip netns add "$P-ul"
ip -n "$P-ul" link add br0 type bridge
ip -n "$P-ul" link set br0 up
i=1
for n in sn e1 e2; do
  ip netns add "$P-$n"
  ip -n "$P-$n" link set lo up
  ip -n "$P-ul" link add "v$n" type veth peer name ul0 netns "$P-$n"
  ip -n "$P-ul" link set "v$n" master br0 up
  case $n in sn) a=10.99.0.1 ;; e1) a=10.99.0.11 ;; e2) a=10.99.0.12 ;; esac
  ip -n "$P-$n" addr add "$a/24" dev ul0
  ip -n "$P-$n" link set ul0 up
done
for n in e1 e2; do
  ip -n "$P-$n" tuntap add dev cvpn0 mode tap
  ip -n "$P-$n" link set dev cvpn0 alias "{DE3E0000-0000-0000-0000-0000000000${n#e}0}"
done

run() { local ns=$1 name=$2; shift 2
  ip netns exec "$P-$ns" env CVPN_ROOT="$WORK/$name" "$CVPN" "$@" >"$WORK/$name.out" 2>&1 &
  PIDS+=($!); }

step "supernode on 10.99.0.1:7654"
run sn sn supernode 7654 5645
sleep 0.3
step "edges: 10.5.0.1 and 10.5.0.2 in community 'demo', Twofish with password 'demo-secret'"
run e1 e1 edge cvpn0 10.99.0.1 7654 demo 10.5.0.1 demo-secret
run e2 e2 edge cvpn0 10.99.0.1 7654 demo 10.5.0.2 demo-secret
for _ in $(seq 1 30); do
  ip netns exec "$P-e1" ping -c1 -W1 10.5.0.2 >/dev/null 2>&1 && break
  sleep 0.2
done
cat "$WORK/e1.out"

step "ping 10.5.0.2 from the first edge over the virtual LAN"
ip netns exec "$P-e1" ping -c 5 -i 0.2 10.5.0.2

step "supernode statistics (management port 127.0.0.1:5645)"
ip netns exec "$P-sn" bash -c 'exec 3<>/dev/udp/127.0.0.1/5645; echo stats >&3; timeout 1 cat <&3' || true

step "done: removing the namespaces"
