# Shell helpers for a small lab on this machine: "machines" that are network namespaces on an
# underlay bridge (10.99.0.0/24). Sourced by the demo and the tunnel benchmark. Needs root.
#   lab_setup           namespaces $LAB-sn, $LAB-e1, $LAB-e2 with TAP "cvpn0" in each edge
#   lab_add_node NAME ADDRESS   namespace $LAB-NAME with ADDRESS/24 on the underlay
#   lab_start NS NAME ARGS...   runs cvpn ARGS in NS in the background (state under $LAB_WORK/NAME)
#   lab_start_lan [PASSWORD]    supernode plus edges 10.5.0.1 and 10.5.0.2, waits for the ping
#   lab_on NAME CMD...  runs CMD on machine NAME: its namespace, a /dev/shm of its own (the
#                       service's named objects live there, and namespaces share the host's),
#                       CVPN_ROOT=$LAB_WORK/NAME
#   lab_service NAME    starts the service host on NAME (as the systemd unit does) and waits
#                       until it serves commands
#   lab_verb NAME WORDS...      shows and runs "cvpn WORDS" on NAME; fails unless the verb
#                       reports it was done (exit code 1)
#   lab_stop_engines    stops every engine and service the lab started
#   lab_cleanup         removes everything (also installed as an EXIT trap by lab_setup)

LAB=${LAB:-cvpnlab$$}
LAB_WORK=${LAB_WORK:-$(mktemp -d /tmp/cvpn-lab.XXXXXX)}
LAB_PIDS=()
LAB_NODES=()

lab_cleanup() {
  lab_stop_engines
  for n in "${LAB_NODES[@]}" ul; do ip netns del "$LAB-$n" 2>/dev/null || true; done
  rm -rf "$LAB_WORK"
}

# SIGTERM, then a wait: a service removes the adapters it installed before it ends.
lab_stop_engines() {
  for p in "${LAB_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${LAB_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  LAB_PIDS=()
}

lab_underlay() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces and TAP devices)"; exit 1; }
  trap lab_cleanup EXIT
  ip netns add "$LAB-ul"
  ip -n "$LAB-ul" link add br0 type bridge
  ip -n "$LAB-ul" link set br0 up
}

lab_add_node() {
  local n=$1 a=$2
  ip netns add "$LAB-$n"
  LAB_NODES+=("$n")
  ip -n "$LAB-$n" link set lo up
  ip -n "$LAB-ul" link add "v$n" type veth peer name ul0 netns "$LAB-$n"
  ip -n "$LAB-ul" link set "v$n" master br0 up
  ip -n "$LAB-$n" addr add "$a/24" dev ul0
  ip -n "$LAB-$n" link set ul0 up
}

lab_setup() {
  lab_underlay
  lab_add_node sn 10.99.0.1
  lab_add_node e1 10.99.0.11
  lab_add_node e2 10.99.0.12
  local n
  for n in e1 e2; do
    ip -n "$LAB-$n" tuntap add dev cvpn0 mode tap
    ip -n "$LAB-$n" link set dev cvpn0 alias "{DE3E0000-0000-0000-0000-0000000000${n#e}0}"
  done
}

lab_start() {
  local ns=$1 name=$2; shift 2
  ip netns exec "$LAB-$ns" env CVPN_ROOT="$LAB_WORK/$name" "$CVPN" "$@" >"$LAB_WORK/$name.out" 2>&1 &
  LAB_PIDS+=($!)
}

lab_start_lan() {
  local pw=${1:-}
  lab_start sn sn supernode 7654 5645
  sleep 0.3
  lab_start e1 e1 edge cvpn0 10.99.0.1 7654 demo 10.5.0.1 $pw
  lab_start e2 e2 edge cvpn0 10.99.0.1 7654 demo 10.5.0.2 $pw
  local i
  for i in $(seq 1 30); do
    ip netns exec "$LAB-e1" ping -c1 -W1 10.5.0.2 >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "the virtual LAN did not come up"; cat "$LAB_WORK"/*.out; return 1
}

lab_sn_stats() {
  ip netns exec "$LAB-sn" bash -c 'exec 3<>/dev/udp/127.0.0.1/5645; echo stats >&3; timeout 1 cat <&3' || true
}

lab_on() {
  local name=$1; shift
  mkdir -p "$LAB_WORK/$name/shm"
  ip netns exec "$LAB-$name" unshare -m sh -c 'mount --bind "$0" /dev/shm && exec "$@"' \
    "$LAB_WORK/$name/shm" env CVPN_ROOT="$LAB_WORK/$name" "$@"
}

# A simple command in the background, so that $! is the service itself (every step execs).
lab_service() {
  local name=$1 i old
  mkdir -p "$LAB_WORK/$name/shm"
  # A restarted service starts a fresh log (the old one becomes .1): wait for the new file, not
  # for the previous service's line, or a verb sent too early would find no service at all.
  old=$(stat -c %i "$LAB_WORK/$name"/log/cvpn*.log 2>/dev/null | head -1 || true)
  ip netns exec "$LAB-$name" unshare -m sh -c 'mount --bind "$0" /dev/shm && exec "$@"' \
    "$LAB_WORK/$name/shm" env CVPN_ROOT="$LAB_WORK/$name" CVPN_SERVICE=1 "$CVPN" >"$LAB_WORK/$name.service.out" 2>&1 &
  LAB_PIDS+=($!)
  for i in $(seq 1 100); do
    if [ "$(stat -c %i "$LAB_WORK/$name"/log/cvpn*.log 2>/dev/null | head -1 || true)" != "$old" ] &&
      grep -qs "running: serving commands" "$LAB_WORK/$name"/log/cvpn*.log; then
      return 0
    fi
    sleep 0.1
  done
  echo "the service on $name did not start"; cat "$LAB_WORK/$name.service.out"; return 1
}

lab_verb() {
  local name=$1 rc=0; shift
  printf '%s$ cvpn %s\n' "$name" "$*"
  lab_on "$name" "$CVPN" "$@" || rc=$?
  [ "$rc" -eq 1 ] || { echo "  (exit code $rc: not done)"; return 1; }
}
