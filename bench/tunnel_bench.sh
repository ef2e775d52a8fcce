#!/usr/bin/env bash
# make bench-tunnel: our edge (null and Twofish) raced against tinc 1.0 (switch mode) and
# OpenVPN (tap mode), each with its default cipher and with none, and against the plain
# underlay, between two namespaces over the direct path. The namespaces and every tunnel are
# set up once; the measurements are interleaved over ROUNDS rounds (the order rotates each
# round) and the medians printed as one table with ratios to the best peer and to the underlay.
# Per configuration: iperf3 TCP (one stream), iperf3 UDP with 1400-byte IP packets at a fixed
# offered rate (delivered packets per second, loss), ping round trip, and the CPU seconds per
# GB of the tunnel's processes on both ends (utime+stime from /proc/PID/stat over the TCP run).
# Every tap device has MTU 1400 (our adapter's), so all carry the same frames.
# Raw figures go to RAW (default: in the build folder, tunnel_bench-<time>.tsv), the tunnels'
# logs to the folder of the same name ending in -logs.
# Knobs for the edge's adapter queues (off by default): QUEUES=N adds cvpn-null-qN and
# cvpn-twofish-qN, edges on multi-queue tap devices with CVPN_QUEUES=N (the plain cvpn-* edges
# keep single-queue devices, so one queue); STREAMS=N runs the TCP test with N parallel iperf3
# streams (default 1); ONLY="config ..." measures only those configurations (default: all;
# tinc and OpenVPN are not started when left out). Needs root;
# installs tinc, openvpn and iperf3 from Debian when missing. Bounded in time (LIMIT seconds);
# namespaces and processes are removed on every exit.
set -euo pipefail
CVPN=$(readlink -f "${1:-build/app/cvpn}")
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
UDP_RATE=${UDP_RATE:-1G}
LIMIT=${LIMIT:-900}
QUEUES=${QUEUES:-}
STREAMS=${STREAMS:-1}
ONLY=${ONLY:-}
RAW=${RAW:-$(dirname "$(dirname "$CVPN")")/tunnel_bench-$(date -u +%Y%m%d-%H%M%S).tsv}
MTU=1400
# Our processes log at most level 2 (no per-packet info lines), as tinc and OpenVPN run at their
# default verbosity; CVPN_TRACE_LEVEL=3 measures with the info lines.
export CVPN_TRACE_LEVEL=${CVPN_TRACE_LEVEL:-2}
[ -x "$CVPN" ] || { echo "no cvpn at $CVPN (make build first)"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces and tap devices)"; exit 1; }

wanted() { [ -z "$ONLY" ] || [[ " $ONLY " == *" $1 "* ]]; }

# The peers come from Debian; they serve only as the comparison here.
missing=()
command -v tincd >/dev/null || missing+=(tinc)
command -v openvpn >/dev/null || missing+=(openvpn)
command -v iperf3 >/dev/null || missing+=(iperf3)
command -v openssl >/dev/null || missing+=(openssl)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
fi

LAB=cvpnbt$$
. "$(dirname "$0")/../scripts/lab.sh"
WATCHDOG=
# The tunnels' own logs are kept beside the raw figures.
bench_cleanup() {
  [ -n "$WATCHDOG" ] && kill "$WATCHDOG" 2>/dev/null || true
  lab_stop_engines
  mkdir -p "${RAW%.tsv}-logs" && cp "$LAB_WORK"/*.out "${RAW%.tsv}-logs/" 2>/dev/null || true
  lab_cleanup
}
lab_setup
trap bench_cleanup EXIT
trap 'echo "stopped"; exit 143' TERM INT
# The whole run ends within LIMIT seconds, whatever hangs.
(sleep "$LIMIT" && echo "tunnel benchmark: time limit of ${LIMIT}s reached" >&2 && kill -TERM $$) &
WATCHDOG=$!
E1=10.99.0.11
E2=10.99.0.12
CLK_TCK=$(getconf CLK_TCK)

# ---- Tunnels: every one runs for the whole benchmark, each with its own device and subnet ----
declare -A TARGET PIDS1 PIDS2
ALL_CONFIGS=(underlay cvpn-null cvpn-twofish)
[ -n "$QUEUES" ] && ALL_CONFIGS+=("cvpn-null-q$QUEUES" "cvpn-twofish-q$QUEUES")
ALL_CONFIGS+=(tinc-default tinc-none openvpn-default openvpn-none)
CONFIGS=()
for c in "${ALL_CONFIGS[@]}"; do wanted "$c" && CONFIGS+=("$c"); done
TARGET[underlay]=$E2

start_bg() {  # NS NAME CMD...: runs CMD in namespace NS in the background; its pid in $!
  local ns=$1 name=$2
  shift 2
  ip netns exec "$LAB-$ns" "$@" >"$LAB_WORK/$name.out" 2>&1 &
  LAB_PIDS+=($!)
}

# Our edges: one supernode for both communities; the Twofish edges on a second tap device.
lab_start sn sn supernode 7654 5645
for n in e1 e2; do
  ip -n "$LAB-$n" tuntap add dev cvpn1 mode tap
  ip -n "$LAB-$n" link set dev cvpn1 alias "{DE3E0000-0000-0000-0000-0000000000${n#e}1}"
done
sleep 0.3
lab_start e1 e1-null edge cvpn0 10.99.0.1 7654 benchnull 10.5.0.1
PIDS1[cvpn-null]=$!
lab_start e2 e2-null edge cvpn0 10.99.0.1 7654 benchnull 10.5.0.2
PIDS2[cvpn-null]=$!
TARGET[cvpn-null]=10.5.0.2
lab_start e1 e1-tf edge cvpn1 10.99.0.1 7654 benchtf 10.5.1.1 bench-secret
PIDS1[cvpn-twofish]=$!
lab_start e2 e2-tf edge cvpn1 10.99.0.1 7654 benchtf 10.5.1.2 bench-secret
PIDS2[cvpn-twofish]=$!
TARGET[cvpn-twofish]=10.5.1.2

# With QUEUES: a second pair of each on multi-queue devices, with that many queues asked for.
if [ -n "$QUEUES" ]; then
  for n in e1 e2; do
    for k in 2 3; do
      ip -n "$LAB-$n" tuntap add dev "cvpn$k" mode tap multi_queue
      ip -n "$LAB-$n" link set dev "cvpn$k" alias "{DE3E0000-0000-0000-0000-0000000000${n#e}$k}"
    done
  done
  sleep 0.3
  start_queued() {  # NS NAME ARGS...: an edge with CVPN_QUEUES=$QUEUES
    local ns=$1 name=$2
    shift 2
    ip netns exec "$LAB-$ns" env CVPN_ROOT="$LAB_WORK/$name" CVPN_QUEUES="$QUEUES" "$CVPN" "$@" \
      >"$LAB_WORK/$name.out" 2>&1 &
    LAB_PIDS+=($!)
  }
  start_queued e1 e1-null-q edge cvpn2 10.99.0.1 7654 benchnullq 10.5.2.1
  PIDS1[cvpn-null-q$QUEUES]=$!
  start_queued e2 e2-null-q edge cvpn2 10.99.0.1 7654 benchnullq 10.5.2.2
  PIDS2[cvpn-null-q$QUEUES]=$!
  TARGET[cvpn-null-q$QUEUES]=10.5.2.2
  start_queued e1 e1-tf-q edge cvpn3 10.99.0.1 7654 benchtfq 10.5.3.1 bench-secret
  PIDS1[cvpn-twofish-q$QUEUES]=$!
  start_queued e2 e2-tf-q edge cvpn3 10.99.0.1 7654 benchtfq 10.5.3.2 bench-secret
  PIDS2[cvpn-twofish-q$QUEUES]=$!
  TARGET[cvpn-twofish-q$QUEUES]=10.5.3.2
fi

# tinc 1.0 in switch mode; the cipher and digest a host receives with are set in its host file.
start_tinc() {  # VARIANT INDEX EXTRA_HOST_LINES
  local v=$1 i=$2 extra=$3 n
  local port=$((655 + i))
  for n in e1 e2; do
    local d="$LAB_WORK/tinc-$v-$n" h=${n#e}
    mkdir -p "$d/hosts"
    {
      echo "Name = $n"
      echo "Mode = switch"
      echo "DeviceType = tap"
      echo "Device = /dev/net/tun"
      echo "Interface = tinc$i"
      echo "AddressFamily = ipv4"
      echo "Port = $port"
      [ "$n" = e1 ] && echo "ConnectTo = e2"
    } >"$d/tinc.conf"
    printf 'Address = 10.99.0.1%s\nPort = %s\n%b' "$h" "$port" "$extra" >"$d/hosts/$n"
    printf '#!/bin/sh\nip link set "$INTERFACE" mtu %s up\nip addr add 10.6.%s.%s/24 dev "$INTERFACE"\n' \
      "$MTU" "$i" "$h" >"$d/tinc-up"
    chmod +x "$d/tinc-up"
    tincd -c "$d" -K2048 </dev/null >/dev/null 2>&1
  done
  cp "$LAB_WORK/tinc-$v-e1/hosts/e1" "$LAB_WORK/tinc-$v-e2/hosts/e1"
  cp "$LAB_WORK/tinc-$v-e2/hosts/e2" "$LAB_WORK/tinc-$v-e1/hosts/e2"
  start_bg e2 "tinc-$v-e2" tincd -c "$LAB_WORK/tinc-$v-e2" -D --pidfile="$LAB_WORK/tinc-$v-e2/pid"
  PIDS2[tinc-$v]=$!
  sleep 0.2
  start_bg e1 "tinc-$v-e1" tincd -c "$LAB_WORK/tinc-$v-e1" -D --pidfile="$LAB_WORK/tinc-$v-e1/pid"
  PIDS1[tinc-$v]=$!
  TARGET[tinc-$v]=10.6.$i.2
}
wanted tinc-default && start_tinc default 0 ""
wanted tinc-none && start_tinc none 1 'Cipher = none\nDigest = none\n'

# OpenVPN in tap mode, point to point over TLS with self-signed certificates checked by
# fingerprint (its default data cipher, AES-256-GCM, is then negotiated), or with no cipher
# and no HMAC. tinc's defaults are AES-256-CBC with an HMAC-SHA256.
start_openvpn() {  # VARIANT INDEX EXTRA_OPTIONS...
  local v=$1 i=$2 n
  shift 2
  local port=$((1194 + i))
  for n in e1 e2; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$n" \
      -keyout "$LAB_WORK/ovpn-$v-$n.key" -out "$LAB_WORK/ovpn-$v-$n.crt" >/dev/null 2>&1
  done
  fp() { openssl x509 -in "$LAB_WORK/ovpn-$v-$1.crt" -noout -fingerprint -sha256 | cut -d= -f2; }
  local fp1 fp2
  fp1=$(fp e1)
  fp2=$(fp e2)
  common=(--dev "ovpn$i" --dev-type tap --proto udp --tun-mtu "$MTU" --cipher AES-256-GCM --verb 1 "$@")
  start_bg e2 "ovpn-$v-e2" openvpn --local "$E2" --lport "$port" --remote "$E1" "$port" --tls-server --dh none \
    --cert "$LAB_WORK/ovpn-$v-e2.crt" --key "$LAB_WORK/ovpn-$v-e2.key" --peer-fingerprint "$fp1" \
    --ifconfig "10.7.$i.2" 255.255.255.0 "${common[@]}"
  PIDS2[openvpn-$v]=$!
  start_bg e1 "ovpn-$v-e1" openvpn --local "$E1" --lport "$port" --remote "$E2" "$port" --tls-client \
    --cert "$LAB_WORK/ovpn-$v-e1.crt" --key "$LAB_WORK/ovpn-$v-e1.key" --peer-fingerprint "$fp2" \
    --ifconfig "10.7.$i.1" 255.255.255.0 "${common[@]}"
  PIDS1[openvpn-$v]=$!
  TARGET[openvpn-$v]=10.7.$i.2
}
wanted openvpn-default && start_openvpn default 0
# Without a cipher OpenVPN would also renegotiate every 64 MB (its guard for small block sizes,
# which applies to no cipher at all): switched off, so that the peer runs at its best.
wanted openvpn-none && start_openvpn none 1 --data-ciphers none --auth none --reneg-bytes 0

start_bg e2 iperf3 iperf3 -s

# Every tunnel must answer before the measurements begin; one that never does is left out.
ACTIVE=()
for c in "${CONFIGS[@]}"; do
  ok=
  for _ in $(seq 1 60); do
    if ip netns exec "$LAB-e1" ping -c1 -W1 "${TARGET[$c]}" >/dev/null 2>&1; then
      ok=1
      break
    fi
    sleep 0.5
  done
  if [ -n "$ok" ]; then
    ACTIVE+=("$c")
  else
    echo "$c: no answer from ${TARGET[$c]}; left out" >&2
    tail -n 5 "$LAB_WORK"/*"${c#*-}"*.out 2>/dev/null >&2 || true
  fi
done
# Our edges reach each other directly once they have exchanged REGISTERs: a short warm-up.
for c in "${ACTIVE[@]}"; do ip netns exec "$LAB-e1" ping -q -c 20 -i 0.05 "${TARGET[$c]}" >/dev/null 2>&1 || true; done

cpu_ticks() {  # PIDS...: utime+stime of the processes, in clock ticks
  local t=0 p s
  for p in "$@"; do
    s=$(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null || echo "0 0")
    t=$((t + ${s% *} + ${s#* }))
  done
  echo "$t"
}

iperf() { timeout $((SECONDS_PER_RUN + 15)) ip netns exec "$LAB-e1" iperf3 -J -t "$SECONDS_PER_RUN" -c "$@"; }

measure() {  # CONFIG ROUND: one line of raw figures
  local c=$1 r=$2 target=${TARGET[$1]} pids=() before after tcp udp rtt
  [ "$c" != underlay ] && pids=("${PIDS1[$c]}" "${PIDS2[$c]}")
  before=$(cpu_ticks "${pids[@]}")
  tcp=$(iperf "$target" -P "$STREAMS" 2>/dev/null | python3 -c '
import json,sys
j=json.load(sys.stdin)
if j.get("error"): sys.exit(j["error"])
e=j["end"]["sum_received"]
print("%.1f %d" % (e["bits_per_second"]/1e6, e["bytes"]))' 2>>"$LAB_WORK/iperf.err" || true)
  [ -n "$tcp" ] || tcp="nan 0"
  after=$(cpu_ticks "${pids[@]}")
  sleep 0.5
  udp=$(iperf "$target" -u -b "$UDP_RATE" -l 1372 2>/dev/null | python3 -c '
import json,sys
j=json.load(sys.stdin)
if j.get("error"): sys.exit(j["error"])
s=j["end"]["sum"]
got=s["packets"]-s["lost_packets"]
print("%.0f %.0f %.2f" % (s["packets"]/s["seconds"], got/s["seconds"], s["lost_percent"]))' 2>>"$LAB_WORK/iperf.err" || true)
  [ -n "$udp" ] || udp="nan nan nan"
  rtt=$(timeout 20 ip netns exec "$LAB-e1" ping -q -c 50 -i 0.02 "$target" | awk -F/ '/^rtt/ {print $5}')
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$r" "$c" "${tcp// /$'\t'}" "$(awk -v t=$((after - before)) -v k="$CLK_TCK" 'BEGIN{printf "%.3f", t/k}')" \
    "${udp// /$'\t'}" "${rtt:-nan}"
  sleep 0.5
}

mkdir -p "$(dirname "$RAW")"
printf 'round\tconfig\ttcp_mbit\ttcp_bytes\tcpu_s\tudp_offered_pps\tudp_pps\tudp_loss_pct\trtt_ms\n' >"$RAW"
echo "tunnel benchmark: ${#ACTIVE[@]} configurations, $ROUNDS rounds of ${SECONDS_PER_RUN}s runs, UDP offered at $UDP_RATE," \
  "TCP with $STREAMS stream(s), our edges with CVPN_TRACE_LEVEL=$CVPN_TRACE_LEVEL; raw figures in $RAW"
for r in $(seq 1 "$ROUNDS"); do
  n=${#ACTIVE[@]}
  for k in $(seq 0 $((n - 1))); do
    c=${ACTIVE[$(((k + r - 1) % n))]}
    line=$(measure "$c" "$r")
    echo "$line" >>"$RAW"
    echo "  round $r: $c" >&2
  done
done

if [ -s "$LAB_WORK/iperf.err" ]; then
  echo "iperf3 failures:"
  sort "$LAB_WORK/iperf.err" | uniq -c | head -n 10
fi

python3 - "$RAW" <<'EOF'
import csv, math, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
def med(c, k):
    v = [float(r[k]) for r in rows if r["config"] == c and not math.isnan(float(r[k]))]
    return statistics.median(v) if v else float("nan")
configs = list(dict.fromkeys(r["config"] for r in rows))
fig = {}
for c in configs:
    tcp_bytes = sum(float(r["tcp_bytes"]) for r in rows if r["config"] == c)
    cpu = sum(float(r["cpu_s"]) for r in rows if r["config"] == c)
    fig[c] = dict(tcp=med(c, "tcp_mbit"), pps=med(c, "udp_pps"), offered=med(c, "udp_offered_pps"),
                  loss=med(c, "udp_loss_pct"), rtt=med(c, "rtt_ms"),
                  cpu=(cpu / (tcp_bytes / 1e9)) if tcp_bytes and c != "underlay" else float("nan"))
peers = {"default": ["tinc-default", "openvpn-default"], "none": ["tinc-none", "openvpn-none"]}
klass = {"cvpn-twofish": "default", "cvpn-null": "none", "tinc-default": "default", "openvpn-default": "default",
         "tinc-none": "none", "openvpn-none": "none"}
def best(k, cls):
    v = [fig[p][k] for p in peers[cls] if p in fig and not math.isnan(fig[p][k])]
    return max(v) if v else float("nan")
def ratio(a, b):
    return "%.2fx" % (a / b) if b and not math.isnan(a) and not math.isnan(b) else "-"
ul = fig.get("underlay", {})
def num(v, f):
    return "-" if math.isnan(v) else f % v
print()
print("| | TCP Mbit/s | vs best peer | vs underlay | UDP delivered pps (offered) | loss % | vs best peer | ping RTT ms | CPU s/GB |")
print("|---|---|---|---|---|---|---|---|---|")
for c in configs:
    f = fig[c]
    cls = klass.get(c)
    print("| %s | %s | %s | %s | %s (%s) | %s | %s | %s | %s |" % (
        c, num(f["tcp"], "%.0f"), ratio(f["tcp"], best("tcp", cls)) if cls else "-",
        ratio(f["tcp"], ul.get("tcp", float("nan"))), num(f["pps"], "%.0f"), num(f["offered"], "%.0f"),
        num(f["loss"], "%.1f"), ratio(f["pps"], best("pps", cls)) if cls else "-", num(f["rtt"], "%.3f"),
        num(f["cpu"], "%.2f")))
print()
print("vs best peer: against the faster of tinc and OpenVPN with the same kind of cipher (default, or none).")
allpeers = peers["default"] + peers["none"]
def get(c, k):
    return fig[c][k] if c in fig else float("nan")
def peer_best(k, lowest=False):
    v = [get(p, k) for p in allpeers if not math.isnan(get(p, k))]
    return (min(v) if lowest else max(v)) if v else float("nan")
def goal(text, ok):
    print("  %-4s %s" % ("met" if ok else "MISS", text))
print("Goals:")
for c, cls, want in (("cvpn-twofish", "default", 1.5), ("cvpn-null", "none", 2.0)):
    r = get(c, "tcp") / best("tcp", cls)
    goal("%s TCP %.2fx the faster peer (%s cipher), goal %.1fx" % (c, r, cls, want), r >= want)
for c in ("cvpn-twofish", "cvpn-null"):
    r = get(c, "pps") / peer_best("pps")
    goal("%s UDP delivered %.2fx the best peer, goal 2x; loss %.1f%%, goal <= 10%%" % (c, r, get(c, "loss")),
         r >= 2 and get(c, "loss") <= 10)
    d = get(c, "rtt") - get("underlay", "rtt")
    goal("%s ping RTT %.3f ms above the underlay, goal <= 0.1" % (c, d), d <= 0.1)
    cpu, low = get(c, "cpu"), peer_best("cpu", lowest=True)
    goal("%s CPU %.2f s/GB, lowest peer %.2f" % (c, cpu, low), cpu < low)
EOF
