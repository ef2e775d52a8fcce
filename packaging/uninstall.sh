#!/bin/sh
# Stops and removes the service and the executable that packaging/install.sh put in place:
#   sudo packaging/uninstall.sh
# The group "cvpn" stays (remove it with groupdel cvpn when no one needs it).
set -eu
PREFIX=${PREFIX:-/usr/local}
[ "$(id -u)" -eq 0 ] || { echo "run as root: sudo $0" >&2; exit 1; }
if [ -x "$PREFIX/bin/cvpn" ]; then
  "$PREFIX/bin/cvpn" service stopuninstall || true
  rm -f "$PREFIX/bin/cvpn"
fi
echo "removed"
