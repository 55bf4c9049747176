#!/usr/bin/env bash
# Fetches pjproject 2.17 through apt (Debian's asterisk source package carries it as a
# component tarball) and builds it into a prefix outside the checkout.
# Does nothing when the prefix already holds this version built with this configuration.
set -euo pipefail

PJ_VERSION=2.17
PREFIX=${KALTO_PJ_PREFIX:-/opt/kalto/pjproject-${PJ_VERSION}}
here=$(cd "$(dirname "$0")" && pwd)

# Everything that shapes the build goes into the stamp, so a changed flag rebuilds.
# libsrtp is initialised once per process by the engine instead of on every library start and
# stop (with Debian's NSS-backed libsrtp that costs about 30 ms each time).
CONFIG_SITE='#define PJ_HAS_IPV6 1
#define PJMEDIA_HAS_VIDEO 0
#define PJMEDIA_LIBSRTP_AUTO_INIT_DEINIT 0'
CONFIGURE_ARGS=(--prefix="$PREFIX" --enable-shared --disable-video --disable-v4l2 --disable-sdl
  --disable-ffmpeg --disable-openh264 --disable-vpx --disable-libyuv --with-external-speex
  --with-external-gsm --with-external-srtp --disable-g7221-codec --disable-ilbc-codec
  --disable-bcg729 --disable-lyra --disable-opencore-amr --disable-silk --disable-upnp
  --enable-libsamplerate --disable-libwebrtc --disable-libwebrtc-aec3 --with-ssl)
stamp_text="pjproject ${PJ_VERSION}
${CONFIGURE_ARGS[*]}
${CONFIG_SITE}"

if [ -f "$PREFIX/.kalto-stamp" ] && [ "$(cat "$PREFIX/.kalto-stamp")" = "$stamp_text" ]; then
  echo "pjproject ${PJ_VERSION} already built in $PREFIX"
  exit 0
fi

work=$(mktemp -d /tmp/kalto-pjproject.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The mirror comes from the machine's own apt configuration.
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '
    /^URIs:/ { uri=$2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) ok=1 }
    /^$/ { if (ok && uri != "") { print uri; exit } ; uri=""; ok=0 }
    END { if (ok && uri != "") print uri }' /etc/apt/sources.list.d/debian.sources | head -n1)
fi
if [ -z "$mirror" ]; then
  mirror=$(grep -hE '^deb(-src)?\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
    | grep -v security | awk '{ for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { print $i; exit } }' | head -n1)
fi
[ -n "$mirror" ] || { echo "no Debian mirror found in the apt configuration" >&2; exit 1; }

mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
for suite in sid forky; do
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" > "$work/apt/sources.list"
  aptopts=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
    -o APT::Sandbox::User=root)
  apt-get "${aptopts[@]}" update -qq >/dev/null
  if (cd "$work/src" && apt-get "${aptopts[@]}" source --download-only -qq asterisk >/dev/null 2>&1); then
    break
  fi
done
tarball=$(ls "$work"/src/asterisk_*.orig-*pjproject*.tar.* 2>/dev/null | head -n1 || true)
[ -n "$tarball" ] || { echo "the asterisk source package carries no pjproject tarball" >&2; exit 1; }

mkdir -p "$work/build"
tar -xf "$tarball" -C "$work/build"
tree=$(dirname "$(find "$work/build" -maxdepth 3 -name version.mak | head -n1)")
grep -qE "PJ_VERSION_MAJOR *:?= *2" "$tree/version.mak" && grep -qE "PJ_VERSION_MINOR *:?= *17" "$tree/version.mak" \
  || { echo "the pjproject tarball is not version ${PJ_VERSION}" >&2; cat "$tree/version.mak" >&2; exit 1; }

cd "$tree"
# The DFSG tree lacks this driver's source but still lists its object.
sed -i 's/ bdimad_dev\.o//' pjmedia/build/Makefile
printf '%s\n' "$CONFIG_SITE" > pjlib/include/pj/config_site.h
./configure "${CONFIGURE_ARGS[@]}" CFLAGS="-O2 -fPIC" CXXFLAGS="-O2 -fPIC" >"$work/configure.log" 2>&1 \
  || { tail -n 40 "$work/configure.log" >&2; exit 1; }
make dep >/dev/null 2>&1
jobs=$(nproc)
# A parallel make sometimes stops on an object another rule has not written yet.
make -j"$jobs" >"$work/make.log" 2>&1 || make -j"$jobs" >"$work/make.log" 2>&1 || make >"$work/make.log" 2>&1 \
  || { tail -n 40 "$work/make.log" >&2; exit 1; }
# Install beside the old prefix and swap, so programs using the old one never see it half-written.
stage="$PREFIX.stage"
rm -rf "$stage" "$PREFIX.old"
make install DESTDIR="$stage" >/dev/null
printf '%s' "$stamp_text" > "$stage$PREFIX/.kalto-stamp"
[ -d "$PREFIX" ] && mv "$PREFIX" "$PREFIX.old"
mkdir -p "$(dirname "$PREFIX")"
mv "$stage$PREFIX" "$PREFIX"
rm -rf "$stage" "$PREFIX.old"
echo "pjproject ${PJ_VERSION} installed in $PREFIX"
