#!/usr/bin/env bash
# Soak: a virtual LAN under load while faults are injected, for MINUTES minutes (root).
#   scripts/soak.sh CVPN MINUTES
# Machines (network namespaces on an underlay bridge, each running the service host as the
# systemd unit does): supernode sn; edges e1 (10.20.30.1, also the DHCP server), e2
# (10.20.30.250) and e3 (address by DHCP), community "soak" with a password; a forger machine
# fx on the underlay. Load: iperf3 from e2 and e3 to e1, both ways, and "cvpn status" on
# every machine once a second from other processes. Faults, in turn until the time is up:
# the supernode's service killed with SIGKILL and restarted; a command sender killed during
# its exchange; bursts of random and of well-formed forged datagrams (foreign communities,
# unknown MACs, PEER_LISTs from the forger and with the supernode's address spoofed) at the
# supernode and the edges; DHCP stopped and started; an edge stopped and started. After each
# fault the LAN must carry pings between every pair of edges again. At the end: per process
# RSS, open descriptors, threads and log size at start and end, and a line per fault.
# Everything stays inside the namespaces and is removed at the end.
set -uo pipefail
CVPN=$(readlink -f "${1:?usage: soak.sh CVPN MINUTES}")
MINUTES=${2:-5}
LAB=cvpnsoak$$
. "$(dirname "$0")/lab.sh"

COMMUNITY=soak
PASSWORD=soak-secret
declare -A PID          # machine -> its service's pid
declare -A START        # machine -> "rss fds threads log" at the start
FAULTS=()               # "n|fault|result"
EXTRA_PIDS=()

# SOAK_LOGS=DIR keeps the machines' logs and outputs in DIR/cvpn-soak-PID.
# SOAK_FAULTS="sn senders forge dhcp edge" chooses the faults (default: all, in that order);
# SOAK_LOAD=0 leaves out the iperf3 load (pings and status requests only).
SOAK_FAULTS=${SOAK_FAULTS:-sn senders forge dhcp edge}
SOAK_LOAD=${SOAK_LOAD:-1}
want() { case " $SOAK_FAULTS " in *" $1 "*) return 0 ;; esac; return 1; }
cleanup() {
  local p
  for p in "${EXTRA_PIDS[@]}"; do
    kill -KILL $(pgrep -P "$p") "$p" 2>/dev/null || true
  done
  for p in "${EXTRA_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  lab_stop_engines
  if [ -n "${SOAK_LOGS:-}" ]; then
    mkdir -p "$SOAK_LOGS/cvpn-soak-$$"
    (cd "$LAB_WORK" && find . -path './*/shm' -prune -o -type f \( -name '*.log' -o -name '*.out' -o -name 'iperf.*' \
      -o -name 'status.*' \) -exec cp --parents {} "$SOAK_LOGS/cvpn-soak-$$" \;)
  fi
  lab_cleanup
}

log_file() { ls "$LAB_WORK/$1"/log/cvpn*.log 2>/dev/null | head -1; }

# "rss_kib fds threads log_bytes" of machine $1's service.
resources() {
  local p=${PID[$1]} rss thr fds log
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null)
  thr=$(awk '/^Threads:/ {print $2}' "/proc/$p/status" 2>/dev/null)
  fds=$(ls "/proc/$p/fd" 2>/dev/null | wc -l)
  log=$(stat -c %s "$(log_file "$1")" 2>/dev/null)
  echo "${rss:-?} ${fds:-?} ${thr:-?} ${log:-?}"
}

start_service() {
  lab_service "$1" >/dev/null || return 1
  PID[$1]=${LAB_PIDS[-1]}
}

verb() { lab_on "$1" "$CVPN" "${@:2}" >>"$LAB_WORK/verbs.out" 2>&1; }

# Replaces the calling (sub)shell with CMD on machine $1, so that a "( on_exec ... ) &" pid
# ends up being the command itself.
on_exec() {
  mkdir -p "$LAB_WORK/$1/shm"
  exec ip netns exec "$LAB-$1" unshare -m sh -c 'mount --bind "$0" /dev/shm && exec "$@"' \
    "$LAB_WORK/$1/shm" env CVPN_ROOT="$LAB_WORK/$1" "${@:2}"
}

underlay_address() { ip -n "$LAB-$1" -4 -o addr show dev ul0 | awk '{print $4}' | cut -d/ -f1; }

edge_address() {
  ip -n "$LAB-$1" -4 -o addr show 2>/dev/null | sed -n 's/.*inet \(10\.20\.30\.[0-9]*\)\/24.*/\1/p' | head -1
}

# Seconds until every pair of edges answers a ping (at most $1 seconds); otherwise "no"
# followed by the pairs that still do not.
ping_pair() { ip netns exec "$LAB-$1" ping -c1 -W1 "$2" >/dev/null 2>&1; }
traffic_back() {
  local limit=$1 t0=$SECONDS a3 down
  while :; do
    a3=$(edge_address e3)
    down=""
    ping_pair e2 10.20.30.1 || down+=" e2->e1"
    if [ -z "$a3" ]; then
      down+=" e3-has-no-address"
    else
      ping_pair e3 10.20.30.1 || down+=" e3->e1"
      ping_pair e2 "$a3" || down+=" e2->e3"
    fi
    if [ -z "$down" ]; then
      echo "$((SECONDS - t0))"
      return 0
    fi
    [ $((SECONDS - t0)) -lt "$limit" ] || break
    sleep 0.5
  done
  echo "no:$down"
  return 1
}

record() {
  local n=$1 what=$2 back
  back=$(traffic_back 60)
  case "$back" in
    no*)
      FAULTS+=("$n|$what|traffic NOT back within 60 s (${back#no: })")
      # The logs rotate within seconds under load: keep them as they are at the failure.
      local m
      for m in sn e1 e2 e3; do
        mkdir -p "$LAB_WORK/failure-$n/$m"
        cp "$LAB_WORK/$m"/log/cvpn*.log "$LAB_WORK/failure-$n/$m/" 2>/dev/null
      done
      ;;
    *) FAULTS+=("$n|$what|traffic back after ${back} s") ;;
  esac
  printf '  fault %-3s %-55s %s\n' "$n" "$what" "${FAULTS[-1]##*|}"
}

# The forger: random and well-formed forged datagrams, optionally with a spoofed source.
write_forger() {
  cat >"$LAB_WORK/forge.py" <<'EOF'
import os, random, socket, struct, sys
kind, host, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
spoof = sys.argv[5] if len(sys.argv) > 5 else None
community = sys.argv[6].encode() if len(sys.argv) > 6 else b"soak"

def header(msg_type, flags, comm):
    return struct.pack("!BBH", 2, 2, (flags & 0xFFE0) | msg_type) + comm[:16].ljust(16, b"\0")

def mac():
    return bytes([0x02]) + os.urandom(5)

def datagram():
    if kind == "random":
        return os.urandom(random.randint(0, 1500))
    if kind == "foreign":  # REGISTER_SUPERs and PACKETs of other communities
        comm = b"other%d" % random.randint(0, 999)
        if random.random() < 0.5:
            return header(5, 0, comm) + os.urandom(4) + mac() + struct.pack("!HH", 0, 0)
        return header(3, 0, comm) + mac() + mac() + struct.pack("!H", 2) + os.urandom(64)
    if kind == "unknown":  # our community, made-up MACs: REGISTERs, PACKETs, REGISTER_SUPERs
        r = random.random()
        if r < 0.33:
            return header(1, 0x40, community) + os.urandom(4) + mac() + mac() + struct.pack("!HH", 0, random.randint(1, 65535)) + os.urandom(4)
        if r < 0.66:
            return header(3, 0, community) + mac() + mac() + struct.pack("!H", 2) + os.urandom(100)
        return header(5, 0, community) + os.urandom(4) + mac() + struct.pack("!HH", 0, 0)
    if kind == "peerlist":  # PEER_LISTs naming made-up peers at LAN addresses in use
        body = b""
        for _ in range(13):
            body += mac() + community.ljust(16, b"\0") + struct.pack("!Q", 0) + os.urandom(4) + bytes([10, 20, 30, random.randint(1, 254)])
        return header(9, 0x20, community) + body
    raise SystemExit("unknown kind " + kind)

def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF

if spoof:
    shost, sport = spoof.split(":")
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for _ in range(count):
        data = datagram()
        udp = struct.pack("!HHHH", int(sport), port, 8 + len(data), 0) + data
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), random.randint(0, 65535), 0, 64, 17, 0,
                         socket.inet_aton(shost), socket.inet_aton(host))
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        raw.sendto(ip + udp, (host, 0))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(count):
        try:
            s.sendto(datagram(), (host, port))
        except OSError:
            pass
EOF
}

forge() { ip netns exec "$LAB-fx" python3 "$LAB_WORK/forge.py" "$@"; }

# The UDP ports the service of machine $1 listens on.
udp_ports() {
  ip netns exec "$LAB-$1" ss -Hunlp 2>/dev/null | grep "pid=${PID[$1]}," | awk '{print $4}' | sed 's/.*://' | sort -u
}

echo "== soak for $MINUTES min: setting up (work in $LAB_WORK)"
lab_underlay
trap cleanup EXIT  # in place of the lab's own, which knows nothing of the load
lab_add_node sn 10.99.0.1
lab_add_node e1 10.99.0.11
lab_add_node e2 10.99.0.12
lab_add_node e3 10.99.0.13
lab_add_node fx 10.99.0.66
for n in sn e1 e2 e3; do start_service "$n" || exit 1; done
verb sn server start 0.0.0.0 7654
for n in e1 e2 e3; do verb "$n" driver start; done
verb e1 client start e1 10.99.0.1 7654 10.20.30.1 "$COMMUNITY" "$PASSWORD"
verb e2 client start e2 10.99.0.1 7654 10.20.30.250 "$COMMUNITY" "$PASSWORD"
verb e1 dhcp start
verb e3 client start e3 10.99.0.1 7654 0.0.0.0 "$COMMUNITY" "$PASSWORD"
back=$(traffic_back 90) || { echo "the virtual LAN did not come up ($back)"; cat "$LAB_WORK"/*.out; exit 1; }
echo "   LAN up in ${back} s; e3 has $(edge_address e3)"
write_forger

# Load: iperf3 both ways from e2 and e3 to e1, restarted whenever a run ends or fails;
# status once a second on every machine from separate processes.
ip netns exec "$LAB-e1" iperf3 -s -p 5201 >/dev/null 2>&1 &
EXTRA_PIDS+=($!)
ip netns exec "$LAB-e1" iperf3 -s -p 5202 >/dev/null 2>&1 &
EXTRA_PIDS+=($!)
load() {
  local ns=$1 port=$2 reverse=$3
  while :; do
    if ip netns exec "$LAB-$ns" timeout 40 iperf3 -c 10.20.30.1 -p "$port" -t 20 -b 20M $reverse >/dev/null 2>&1; then
      echo ok >>"$LAB_WORK/iperf.$ns"
    else
      echo fail >>"$LAB_WORK/iperf.$ns"
      sleep 1
    fi
  done
}
if [ "$SOAK_LOAD" != 0 ]; then
  load e2 5201 "" &
  EXTRA_PIDS+=($!)
  load e3 5202 -R &
  EXTRA_PIDS+=($!)
fi
status_loop() {
  while :; do
    for n in sn e1 e2 e3; do
      # A verb that was done ends with exit code 1.
      (on_exec "$n" timeout 25 "$CVPN" status) >/dev/null 2>&1
      if [ $? -eq 1 ]; then
        echo ok >>"$LAB_WORK/status.$n"
      else
        echo fail >>"$LAB_WORK/status.$n"
      fi
    done
    sleep 1
  done
}
status_loop &
EXTRA_PIDS+=($!)
sleep 5
for n in sn e1 e2 e3; do START[$n]=$(resources "$n"); done

end=$((SECONDS + MINUTES * 60))
round=0
n=0
echo "== faults"
while [ $SECONDS -lt $end ]; do
  round=$((round + 1))

  if want sn; then
  n=$((n + 1))
  kill -KILL "${PID[sn]}" 2>/dev/null
  wait "${PID[sn]}" 2>/dev/null
  sleep 2
  start_service sn && verb sn server start 0.0.0.0 7654
  record $n "supernode service SIGKILL, restarted"
  [ $SECONDS -lt $end ] || break
  fi

  if want senders; then
  n=$((n + 1))
  m=$(printf 'sn\ne1\ne2\ne3' | shuf -n1)
  for i in 1 2 3 4 5; do
    (on_exec "$m" "$CVPN" status) >/dev/null 2>&1 &
    sender=$!
    sleep "0.0$((RANDOM % 9 + 1))"
    kill -KILL "$sender" 2>/dev/null
    wait "$sender" 2>/dev/null
  done
  (on_exec "$m" timeout 30 "$CVPN" status) >/dev/null 2>&1
  if [ $? -eq 1 ]; then
    answered="answers commands"
  else
    answered="NO ANSWER to commands"
  fi
  record $n "5 senders on $m killed mid-exchange; $answered"
  [ $SECONDS -lt $end ] || break
  fi

  if want forge; then
  n=$((n + 1))
  for k in random foreign unknown peerlist; do forge "$k" 10.99.0.1 7654 2000; done
  for e in e1 e2 e3; do
    a=$(underlay_address "$e")
    for p in $(udp_ports "$e"); do
      for k in random foreign unknown peerlist; do forge "$k" "$a" "$p" 500; done
      forge peerlist "$a" "$p" 500 10.99.0.1:7654  # as if from the supernode
    done
  done
  record $n "forged bursts at the supernode and every edge port"
  [ $SECONDS -lt $end ] || break
  fi

  if want dhcp; then
  n=$((n + 1))
  verb e1 dhcp stop
  sleep 1
  verb e1 dhcp start
  record $n "DHCP stopped and started on e1"
  [ $SECONDS -lt $end ] || break
  fi

  if want edge; then
  n=$((n + 1))
  verb e2 client stop
  sleep 1
  verb e2 client start e2 10.99.0.1 7654 10.20.30.250 "$COMMUNITY" "$PASSWORD"
  record $n "edge e2 stopped and started"
  sleep 5
  fi
done

echo "== resources per service process (start -> end); sn was restarted after each SIGKILL"
printf '%-8s %18s %14s %12s %22s\n' process "RSS KiB" "open fds" threads "log bytes"
for m in sn e1 e2 e3; do
  read -r r0 f0 t0 l0 <<<"${START[$m]}"
  read -r r1 f1 t1 l1 <<<"$(resources "$m")"
  printf '%-8s %18s %14s %12s %22s\n' "$m" "$r0 -> $r1" "$f0 -> $f1" "$t0 -> $t1" "$l0 -> $l1"
done
count() { grep -c "$1" "$LAB_WORK/$2" 2>/dev/null || true; }
echo "== load"
for f in e2 e3; do
  echo "iperf3 $f: $(count ok "iperf.$f") runs ok, $(count fail "iperf.$f") failed"
done
for m in sn e1 e2 e3; do
  echo "status $m: $(count ok "status.$m") ok, $(count fail "status.$m") failed"
done
echo "== faults: $n in $round rounds"
failed=0
for f in "${FAULTS[@]}"; do
  IFS='|' read -r num what result <<<"$f"
  printf '%-4s %-60s %s\n' "$num" "$what" "$result"
  case "$result" in *NOT*) failed=1 ;; esac
  case "$what" in *"NO ANSWER"*) failed=1 ;; esac
done
if final=$(traffic_back 30); then echo "traffic at the end: flowing"; else echo "traffic at the end: NOT flowing (${final#no: })"; failed=1; fi
exit $failed
