#!/bin/sh
# Installs the desktop parts of cvpn: the menu entry, the icons and the polkit action that lets
# the window elevate itself with pkexec. Run after packaging/install.sh:
#   sudo packaging/install-desktop.sh
set -eu
PREFIX=${PREFIX:-/usr/local}
HERE=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "run as root: sudo $0" >&2; exit 1; }
install -D -m 0644 "$HERE/cvpn.desktop" "$PREFIX/share/applications/cvpn.desktop"
install -D -m 0644 "$HERE/icons/cvpn.svg" "$PREFIX/share/icons/hicolor/scalable/apps/cvpn.svg"
for size in 16 24 32 48 64 128 256; do
  install -D -m 0644 "$HERE/icons/cvpn-$size.png" "$PREFIX/share/icons/hicolor/${size}x${size}/apps/cvpn.png"
done
# polkit reads actions only from its own folder, and pkexec matches the executable's path.
mkdir -p /usr/share/polkit-1/actions
sed "s|@CVPN_EXECUTABLE@|$PREFIX/bin/cvpn|" "$HERE/com.corvane.vpn.policy.in" \
  > /usr/share/polkit-1/actions/com.corvane.vpn.policy
command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q "$PREFIX/share/icons/hicolor" || true
echo "desktop entry, icons and polkit action installed"
