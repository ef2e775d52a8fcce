#!/usr/bin/env bash
# Tunnel throughput and latency over the lab topology: iperf3 TCP (one stream) and UDP (1400-byte
# datagrams) between the two edges over the direct path, in the clear and with Twofish, plus ping
# round trips; the same over the plain underlay as the physical limit.
set -euo pipefail
CVPN=$(readlink -f "${1:-build/app/cvpn}")
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
LAB=cvpnbench$$
. "$(dirname "$0")/../scripts/lab.sh"
lab_setup

tcp() { ip netns exec "$LAB-e1" iperf3 -c "$1" -t "$SECONDS_PER_RUN" -J |
          python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'; }
udp() { ip netns exec "$LAB-e1" iperf3 -c "$1" -u -b 0 -l 1372 -t "$SECONDS_PER_RUN" -J |
          python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum"]; print("%.0f %.1f" % (s["bits_per_second"]*(1-s["lost_percent"]/100)/1e6, s["lost_percent"]))'; }
rtt() { ip netns exec "$LAB-e1" ping -q -c 50 -i 0.02 "$1" | awk -F/ '/rtt/ {print $5}'; }

measure() {
  local label=$1 target=$2
  ip netns exec "$LAB-e2" iperf3 -s -D -I "$LAB_WORK/iperf.pid"
  sleep 0.3
  printf '%-10s tcp %6s Mbit/s   udp(1400-byte IP) %s Mbit/s (loss %%)   rtt %s ms\n' "$label" "$(tcp "$target")" "$(udp "$target")" "$(rtt "$target")"
  kill "$(cat "$LAB_WORK/iperf.pid")" 2>/dev/null || true
  sleep 0.3
}

measure underlay 10.99.0.12
lab_start_lan
ip netns exec "$LAB-e1" ping -c 3 -i 0.2 10.5.0.2 >/dev/null
measure null 10.5.0.2
lab_stop_engines
lab_start_lan bench-secret
ip netns exec "$LAB-e1" ping -c 3 -i 0.2 10.5.0.2 >/dev/null
measure twofish 10.5.0.2
