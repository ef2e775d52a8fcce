#!/usr/bin/env bash
# The virtual LAN on this machine: a supernode and two edges with a community password, each in a
# network namespace of its own; a ping across the virtual LAN, the supernode's statistics, then
# everything is removed again.
set -euo pipefail
CVPN=$(readlink -f "${1:-build/app/cvpn}")
LAB=cvpndemo$$
. "$(dirname "$0")/lab.sh"

step() { printf '\n== %s\n' "$*"; }

step "underlay: namespaces $LAB-sn, $LAB-e1, $LAB-e2 on a bridge (10.99.0.0/24)"
lab_setup
step "supernode on 10.99.0.1:7654; edges 10.5.0.1 and 10.5.0.2 in community 'demo', Twofish with password 'demo-secret'"
lab_start_lan demo-secret
cat "$LAB_WORK/e1.out"
step "ping 10.5.0.2 from the first edge over the virtual LAN"
ip netns exec "$LAB-e1" ping -c 5 -i 0.2 10.5.0.2
step "supernode statistics (management port 127.0.0.1:5645)"
lab_sn_stats
step "done: removing the namespaces"
