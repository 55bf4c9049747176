#!/usr/bin/env bash
# Runs one test command in a world of its own, so tests never touch the machine or each other:
# a private network namespace (its own loopback; SIP ports 5060/5061 and 443 are free), a private
# mount namespace, a temporary HOME whose ALSA default device is the null PCM, and private XDG
# directories. Needs root (CI and the developers' machines run as root).
#
#   run-isolated.sh [--hosts "h1 h2 ..."] [--ca FILE] [--session-bus] [--keyring] -- command [args...]
#
#   --hosts        maps these host names to 127.0.0.1 and ::1 (a private /etc/hosts)
#   --ca FILE      adds a test CA to a private copy of /etc/ssl/certs
#   --session-bus  starts a private D-Bus session bus
#   --keyring      also starts gnome-keyring's Secret Service on it, unlocked
set -euo pipefail

if [ -z "${KALTO_ISOLATED:-}" ]; then
  export KALTO_ISOLATED=1
  # A pid namespace too: when the test ends, every peer it left behind ends with it.
  exec unshare --net --mount --propagation private --pid --fork --mount-proc --kill-child -- "$0" "$@"
fi

hosts="" ca="" bus=0 keyring=0
while [ $# -gt 0 ]; do
  case "$1" in
    --hosts) hosts=$2; shift 2 ;;
    --ca) ca=$2; shift 2 ;;
    --session-bus) bus=1; shift ;;
    --keyring) bus=1; keyring=1; shift ;;
    --) shift; break ;;
    *) echo "run-isolated: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "run-isolated: no command" >&2; exit 2; }

ip link set lo up

root=$(mktemp -d /tmp/kalto-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

export HOME=$root/home XDG_RUNTIME_DIR=$root/run XDG_DATA_HOME=$root/home/.local/share \
  XDG_CONFIG_HOME=$root/home/.config XDG_CACHE_HOME=$root/home/.cache XDG_CURRENT_DESKTOP=none
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
printf 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n' > "$HOME/.asoundrc"
unset KDE_FULL_SESSION KDE_SESSION_VERSION DISPLAY WAYLAND_DISPLAY

if [ -n "$hosts" ]; then
  cp /etc/hosts "$root/hosts"
  for h in $hosts; do printf '127.0.0.1 %s\n::1 %s\n' "$h" "$h" >> "$root/hosts"; done
  mount --bind "$root/hosts" /etc/hosts
fi

if [ -n "$ca" ]; then
  cp -a /etc/ssl/certs "$root/certs"
  cp "$ca" "$root/certs/kalto-test-ca.pem"
  cat "$ca" >> "$root/certs/ca-certificates.crt"
  openssl rehash "$root/certs" >/dev/null 2>&1 || true
  mount --bind "$root/certs" /etc/ssl/certs
fi

if [ "$bus" = 1 ]; then
  # An empty service directory: nothing is started on demand behind the test's back.
  mkdir -p "$root/dbus-services"
  cat > "$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$root/run/bus</listen>
  <servicedir>$root/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  read -r address pid < <(dbus-daemon --config-file="$root/bus.conf" --fork --print-address=1 --print-pid=1 | paste -s -d' ')
  pids+=("$pid")
  export DBUS_SESSION_BUS_ADDRESS=$address
fi

if [ "$keyring" = 1 ]; then
  gnome-keyring-daemon --foreground --unlock --components=secrets < <(printf '%s' kalto-test) >/dev/null 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then break; fi
    sleep 0.05
  done
fi

status=0
"$@" || status=$?
exit "$status"
