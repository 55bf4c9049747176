#!/usr/bin/env bash
# Runs one test command in a world of its own, so tests never touch the machine or each other:
# a private network namespace (its own loopback; SIP ports 5060/5061 and 443 are free), a private
# mount namespace, a temporary HOME, private XDG directories, and a sound device that keeps time:
# ALSA's default PCM is PipeWire's ALSA plugin, served by a private PipeWire daemon with a null
# sink and a null source, which PipeWire's PulseAudio server also serves (as on a desktop). The
# command finds the sound daemons' bus in KALTO_AUDIO_BUS.
# Needs root (CI and the developers' machines run as root).
#
#   run-isolated.sh [--hosts "h1 h2 ..."] [--ca FILE] [--session-bus] [--keyring] -- command [args...]
#
#   --hosts        maps these host names to 127.0.0.1 and ::1 (a private /etc/hosts)
#   --ca FILE      adds a test CA to a private copy of /etc/ssl/certs
#   --session-bus  starts a private D-Bus session bus
#   --keyring      also starts gnome-keyring's Secret Service on it, unlocked
#
# Whatever it starts, it waits for; when something does not come up it says what and exits with 3
# before the command runs.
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
  # Last started, first stopped: the sound daemons before their bus.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT

# fail WHAT [LOG]: the environment did not come up; say so (with the log's end) and stop.
fail() {
  echo "run-isolated: $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then
    echo "--- $2 (last lines)" >&2
    tail -n 20 "$2" >&2
  fi
  exit 3
}

alive() { kill -0 "$1" 2>/dev/null; }

# wait_for SECONDS "PID..." COMMAND...: runs the command every 20 ms until it succeeds; false on
# time-out or as soon as one of the processes it waits on has ended.
wait_for() {
  local deadline=$((SECONDS + $1)) watched=$2 pid
  shift 2
  until "$@" >/dev/null 2>&1; do
    for pid in $watched; do alive "$pid" || return 1; done
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

export HOME=$root/home XDG_RUNTIME_DIR=$root/run XDG_DATA_HOME=$root/home/.local/share \
  XDG_CONFIG_HOME=$root/home/.config XDG_CACHE_HOME=$root/home/.cache \
  XDG_STATE_HOME=$root/home/.local/state XDG_CURRENT_DESKTOP=none
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset KDE_FULL_SESSION KDE_SESSION_VERSION DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS \
  PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER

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

# start_bus NAME: a private D-Bus session bus listening on $root/run/NAME, with an empty service
# directory so that nothing is started on demand behind the test's back. Sets bus_address.
start_bus() {
  local name=$1 output address pid
  mkdir -p "$root/dbus-services"
  cat > "$root/$name.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$root/run/$name</listen>
  <servicedir>$root/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  output=$(dbus-daemon --config-file="$root/$name.conf" --fork --print-address=1 --print-pid=1 \
    2>"$root/$name.log") || fail "the D-Bus session bus ($name) did not start" "$root/$name.log"
  read -r address pid < <(printf '%s\n' "$output" | paste -s -d' ')
  [[ -n "$address" && "$pid" =~ ^[0-9]+$ ]] \
    || fail "the D-Bus session bus ($name) printed no address and pid: $output" "$root/$name.log"
  pids+=("$pid")
  wait_for 5 "$pid" dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId \
    || fail "the D-Bus session bus ($name) does not answer" "$root/$name.log"
  bus_address=$address
}

# The paced sound device. ALSA's null PCM keeps no time: pjmedia's playback thread (SCHED_RR 99)
# spins on it and starves everything else on a small machine. PipeWire's null sink and source
# run on a timer instead. The daemons get a bus of their own (WirePlumber needs one), so the
# test's own bus, if it asked for one, holds only what it expects.
start_audio() {
  local log=$root/audio.log
  mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
  cat > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/kalto-null-devices.conf" <<'CONF'
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = kalto-null-sink
             node.description = "Kalto test sink" media.class = Audio/Sink
             audio.position = [ FL FR ] } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = kalto-null-source
             node.description = "Kalto test source" media.class = Audio/Source/Virtual
             audio.position = [ FL FR ] } }
]
CONF
  printf 'pcm.!default { type pipewire }\nctl.!default { type pipewire }\n' > "$HOME/.asoundrc"
  start_bus audio-bus
  local audio_bus=$bus_address
  DBUS_SESSION_BUS_ADDRESS=$audio_bus pipewire >"$log" 2>&1 &
  local pipewire=$!
  pids+=("$pipewire")
  wait_for 10 "$pipewire" test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "PipeWire did not open its socket" "$log"
  DBUS_SESSION_BUS_ADDRESS=$audio_bus wireplumber >>"$log" 2>&1 &
  local wireplumber=$!
  pids+=("$wireplumber")
  # Ready once the session manager has chosen the null devices as the defaults that ALSA's
  # "default" PCM reaches.
  wait_for 10 "$pipewire $wireplumber" sh -c 'wpctl inspect @DEFAULT_AUDIO_SINK@ | grep -q "node.name = \"kalto-null-sink\"" &&
                     wpctl inspect @DEFAULT_AUDIO_SOURCE@ | grep -q "node.name = \"kalto-null-source\""' \
    || fail "the PipeWire sound session did not come up (null sink and source as defaults)" "$log"
  # The PulseAudio server of a desktop's PipeWire: Qt Multimedia reaches sound through it alone.
  DBUS_SESSION_BUS_ADDRESS=$audio_bus pipewire-pulse >>"$log" 2>&1 &
  local pulse=$!
  pids+=("$pulse")
  wait_for 10 "$pulse" test -S "$XDG_RUNTIME_DIR/pulse/native" || fail "pipewire-pulse did not open its socket" "$log"
  wait_for 10 "$pulse" pactl info || fail "pipewire-pulse does not answer" "$log"
  # For tests that run a sound server of their own beside it, on the same bus.
  export KALTO_AUDIO_BUS=$audio_bus
}

start_audio

if [ "$bus" = 1 ]; then
  start_bus bus
  export DBUS_SESSION_BUS_ADDRESS=$bus_address
fi

if [ "$keyring" = 1 ]; then
  gnome-keyring-daemon --foreground --unlock --components=secrets < <(printf '%s' kalto-test) \
    >"$root/keyring.log" 2>&1 &
  keyring_pid=$!
  pids+=("$keyring_pid")
  wait_for 10 "$keyring_pid" sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"' \
    || fail "gnome-keyring's Secret Service did not appear on the session bus" "$root/keyring.log"
fi

status=0
"$@" || status=$?
exit "$status"
