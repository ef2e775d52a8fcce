#!/usr/bin/env bash
# The whole headless product on this machine. Four "machines" (network namespaces on a bridge,
# each with a /dev/shm of its own, as separate machines have) each run the service host, as the
# systemd unit starts it; everything else is done with cvpn verbs from other processes: a
# supernode, two edges with static addresses and a community password (one of them also hands
# out addresses by DHCP) and a third edge that takes its address by DHCP. Pings across the
# virtual LAN, the status of each machine, then the services stop and everything is removed.
set -euo pipefail
CVPN=$(readlink -f "${1:-build/app/cvpn}")
LAB=cvpndemo$$
. "$(dirname "$0")/lab.sh"

step() { printf '\n== %s\n' "$*"; }

step "underlay: machines sn (10.99.0.1), e1 (.11), e2 (.12), e3 (.13) on a bridge, 10.99.0.0/24"
lab_underlay
lab_add_node sn 10.99.0.1
lab_add_node e1 10.99.0.11
lab_add_node e2 10.99.0.12
lab_add_node e3 10.99.0.13

step "each machine starts the service host (CVPN_SERVICE=1, as the systemd unit does)"
for n in sn e1 e2 e3; do lab_service "$n"; echo "$n: Corvane VPN Service running"; done

step "the supernode on sn, UDP port 7654"
lab_verb sn server start 0.0.0.0 7654

step "a TAP adapter on each edge machine, installed by its service"
for n in e1 e2 e3; do lab_verb "$n" driver start; done

step "edges with static addresses in community 'demo', Twofish with password 'demo-secret'"
lab_verb e1 client start e1 10.99.0.1 7654 10.20.30.1 demo demo-secret
lab_verb e2 client start e2 10.99.0.1 7654 10.20.30.250 demo demo-secret
for i in $(seq 1 50); do ip netns exec "$LAB-e1" ping -c1 -W1 10.20.30.250 >/dev/null 2>&1 && break; sleep 0.2; done

step "e1 hands out addresses of 10.20.30.0/24 on the virtual LAN; e3 takes one by DHCP (0.0.0.0)"
lab_verb e1 dhcp start
lab_verb e3 client start e3 10.99.0.1 7654 0.0.0.0 demo demo-secret
e3_address=
for i in $(seq 1 150); do
  e3_address=$(ip -n "$LAB-e3" -4 -o addr show | sed -n 's/.*inet \(10\.20\.30\.[0-9]*\)\/24.*/\1/p' | head -1)
  [ -n "$e3_address" ] && break
  sleep 0.2
done
[ -n "$e3_address" ] || { echo "e3 got no address"; cat "$LAB_WORK"/*.out; exit 1; }
echo "e3 got $e3_address"

step "pings across the virtual LAN"
ip netns exec "$LAB-e1" ping -c 3 -i 0.2 10.20.30.250
ip netns exec "$LAB-e3" ping -c 3 -i 0.2 10.20.30.1
ip netns exec "$LAB-e2" ping -c 3 -i 0.2 "$e3_address"

for n in sn e1 e2 e3; do
  step "status of $n"
  lab_verb "$n" status
done

step "stopping the services (SIGTERM, as systemctl stop sends): each removes the adapter it installed"
lab_stop_engines
for n in e1 e2 e3; do
  if ip -n "$LAB-$n" -d -o link show | grep -q 'tun type tap'; then echo "$n: a TAP adapter is left"; exit 1; fi
  echo "$n: no TAP adapter left"
done
step "done: removing the namespaces"
