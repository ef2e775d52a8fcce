#!/bin/sh
# Installs cvpn on this machine and runs it as the system service "Corvane VPN Service":
#   sudo packaging/install.sh [BUILT-EXECUTABLE]      (default build/app/cvpn)
# The executable goes to $PREFIX/bin (PREFIX defaults to /usr/local); "cvpn service
# installstart" then writes the unit /etc/systemd/system/cvpn.service (its ExecStart is the
# installed executable), enables and starts it, creates the group "cvpn" and adds the user who
# ran sudo to it. Members of that group may drive the service with the cvpn verbs.
set -eu
SRC=${1:-build/app/cvpn}
PREFIX=${PREFIX:-/usr/local}
[ "$(id -u)" -eq 0 ] || { echo "run as root: sudo $0 $*" >&2; exit 1; }
[ -x "$SRC" ] || { echo "no executable at $SRC (build it first: make build)" >&2; exit 1; }
install -D -m 0755 "$SRC" "$PREFIX/bin/cvpn"
# The service verbs exit with 1 when they did their work and 0 when not.
rc=0
"$PREFIX/bin/cvpn" service installstart || rc=$?
if [ "$rc" -ne 1 ]; then
  echo "the service was not installed" >&2
  exit 1
fi
echo "installed: $PREFIX/bin/cvpn; try: cvpn status"
