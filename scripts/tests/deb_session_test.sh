#!/bin/sh
# Run inside a pristine root with the Debian package in the current folder: installing it enables
# the widgets' user unit for every user, systemd's autostart generator leaves the autostart entry
# to sessions without systemd (so a systemd session starts one host, from the unit), and a purge
# leaves nothing enabled.
set -eu
unit=vondrel-notes-widgets.service
fail() { echo "deb-session: $*" >&2; exit 1; }

apt-get -o DPkg::Lock::Timeout=600 update > /dev/null
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends systemd ./vondrel-native_*.deb > apt.log 2>&1 ||
  { cat apt.log >&2; fail "apt-get install failed"; }

state=$(systemctl --global is-enabled "$unit" || true)
[ "$state" = enabled ] || fail "after installation the unit is '$state', not enabled"
[ -L /etc/systemd/user/graphical-session.target.wants/$unit ] || fail "no graphical-session.target.wants link"

generated=$(mktemp -d)
/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator "$generated" "$generated" "$generated"
[ -f /etc/xdg/autostart/vondrel-notes-widgets.desktop ] || fail "no autostart entry"
if find "$generated" -name '*vondrel*' | grep -q .; then fail "the autostart generator made a unit of the entry too"; fi

apt-get purge -y vondrel-native > apt.log 2>&1 || { cat apt.log >&2; fail "apt-get purge failed"; }
if find /etc/systemd/user -name "$unit" | grep -q .; then fail "a link to the unit remains after purge"; fi
[ ! -e /etc/xdg/autostart/vondrel-notes-widgets.desktop ] || fail "the autostart entry remains after purge"
echo "deb-session: enabled for every user on installation, one host per systemd session, nothing left after purge"
