#!/usr/bin/env bash
# Runs a supernode in the foreground with its management port; Ctrl-C stops it.
set -euo pipefail
CVPN=${1:-build/app/cvpn}
echo "Starting a supernode on UDP 7654 (management on 127.0.0.1:5645)."
echo "Query its statistics from another shell with:"
echo "    bash -c 'exec 3<>/dev/udp/127.0.0.1/5645; echo stats >&3; timeout 1 cat <&3'"
echo "Press Ctrl-C to stop."
exec "$CVPN" supernode 7654 5645
