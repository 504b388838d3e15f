#!/usr/bin/env bash
# Two computers on one local network: each runs its own mDNS responder and message bus and the
# program headless, in a network namespace of its own joined to the other's by a veth pair
# (10.77.0.1 and 10.77.0.2). Checks that each finds the other and that they sync over "lan".
#
# Usage (as root): mdns_netns.sh <program> <data folder a> <data folder b> <work folder>
# Run it inside `unshare -n -m -p -f --mount-proc`: every process it starts ends with it.
set -euo pipefail
program=$1 data_a=$2 data_b=$3 work=$4

mount --make-rprivate /
# The namespaces' names live in a /run/netns of this mount namespace only.
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip netns add cvn-a
ip netns add cvn-b
ip link add veth-a type veth peer name veth-b
ip link set veth-a netns cvn-a
ip link set veth-b netns cvn-b

side() {  # name, address, data folder
  local s=$1 addr=$2 data=$3
  ip -n "cvn-$s" link set lo up
  ip -n "cvn-$s" addr add "$addr/24" dev "veth-$s"
  ip -n "cvn-$s" link set "veth-$s" up multicast on
  cat > "$work/bus-$s.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus-$s.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  cat > "$work/avahi-$s.conf" <<CONF
[server]
host-name=cvn-test-$s
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth-$s
enable-dbus=yes
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  # The responder keeps its pid file under /run: each side gets a /run of its own.
  ip netns exec "cvn-$s" bash -c "
    set -e
    mount -t tmpfs tmpfs /run
    mkdir -p /run/avahi-daemon
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus-$s.sock
    dbus-daemon --config-file=$work/bus-$s.conf --fork --nopidfile
    avahi-daemon --no-drop-root --no-chroot -f $work/avahi-$s.conf -D
    MG_DATA_DIR=$data setsid $program --headless > $work/program-$s.out 2>&1 &
  "
}
side a 10.77.0.1 "$data_a"
side b 10.77.0.2 "$data_b"

log_of() { cat "$1"/logs/corvane.log 2>/dev/null || true; }
status_of() { ip netns exec "cvn-$1" curl -s --max-time 2 http://127.0.0.1:7788/api/sync/status || true; }

# Waits up to 90 s for a condition (a command), printing what it waited for when it does not come.
wait_for() {
  local what=$1; shift
  for _ in $(seq 1 180); do
    if "$@"; then return 0; fi
    sleep 0.5
  done
  echo "did not happen within 90 s: $what" >&2
  return 1
}
found() { log_of "$1" | grep -q "mDNS: node $2 at \[\"$3:7788\"\]"; }
synced() { status_of "$1" | grep -q "\"route\":\"lan $2:7788\""; }

ok=0
wait_for "computer a finds b" found "$data_a" "Computer B" 10.77.0.2 || ok=1
wait_for "computer b finds a" found "$data_b" "Computer A" 10.77.0.1 || ok=1
if [ $ok -eq 0 ]; then
  wait_for "a syncs with b over lan" synced a 10.77.0.2 || ok=1
  wait_for "b syncs with a over lan" synced b 10.77.0.1 || ok=1
fi
if [ $ok -ne 0 ]; then
  for s in a b; do
    echo "---- program $s" >&2; tail -n 40 "$work/program-$s.out" >&2 || true
    echo "---- status $s" >&2; status_of "$s" >&2
  done
  echo "---- log a" >&2; log_of "$data_a" | tail -n 40 >&2
  echo "---- log b" >&2; log_of "$data_b" | tail -n 40 >&2
fi
exit $ok
