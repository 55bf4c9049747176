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
# A packet that waited for the UDP media transport's lock while a new stream was attached has its
# source address cleared by that attach, and the new stream asserts on the cleared address (the
# transport reads without the socket's lock in this release): such a packet is dropped. Dropping it
# also withdraws a remote-address switch that the previous packet of the same read asked for, which
# the transport would otherwise make to the cleared address, asserting just the same. Error
# reports, which carry no source, still go through.
RTP_SOURCE_FIX=2
stamp_text="pjproject ${PJ_VERSION}
${CONFIGURE_ARGS[*]}
${CONFIG_SITE}
rtp source fix ${RTP_SOURCE_FIX}"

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

# fetch SUITE: downloads the asterisk source package of SUITE and unpacks its pjproject tarball
# into $work/build/SUITE; sets `tree` to the unpacked tree. On any failure it says why on stderr
# and returns non-zero, so the next suite is tried.
fetch() {
  local suite=$1 state=$work/apt/$1 tarball
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$work/src/$suite" "$work/build/$suite"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" > "$state/sources.list"
  local aptopts=(-o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache" -o APT::Sandbox::User=root)
  if ! apt-get "${aptopts[@]}" update -qq >"$state/update.log" 2>&1; then
    echo "suite $suite: apt-get update failed:" >&2; tail -n 20 "$state/update.log" >&2; return 1
  fi
  if ! (cd "$work/src/$suite" && apt-get "${aptopts[@]}" source --download-only -qq asterisk) >"$state/source.log" 2>&1; then
    echo "suite $suite: apt-get source asterisk failed:" >&2; tail -n 20 "$state/source.log" >&2; return 1
  fi
  tarball=$(ls "$work/src/$suite"/asterisk_*.orig-*pjproject*.tar.* 2>/dev/null | head -n1 || true)
  [ -n "$tarball" ] || { echo "suite $suite: the asterisk source package carries no pjproject tarball" >&2; return 1; }
  tar -xf "$tarball" -C "$work/build/$suite" || { echo "suite $suite: cannot unpack $tarball" >&2; return 1; }
  tree=$(dirname "$(find "$work/build/$suite" -maxdepth 3 -name version.mak | head -n1)")
  if ! grep -qE "PJ_VERSION_MAJOR *:?= *2" "$tree/version.mak" 2>/dev/null \
    || ! grep -qE "PJ_VERSION_MINOR *:?= *17" "$tree/version.mak"; then
    echo "suite $suite: the pjproject tarball is not version ${PJ_VERSION}:" >&2
    cat "$tree/version.mak" >&2 2>/dev/null || true
    return 1
  fi
  echo "pjproject ${PJ_VERSION} sources from suite $suite"
}

tree=""
for suite in sid forky; do
  if fetch "$suite"; then break; fi
  tree=""
done
[ -n "$tree" ] || { echo "no suite gave the pjproject ${PJ_VERSION} sources" >&2; exit 1; }

cd "$tree"
# The DFSG tree lacks this driver's source but still lists its object.
sed -i 's/ bdimad_dev\.o//' pjmedia/build/Makefile
printf '%s\n' "$CONFIG_SITE" > pjlib/include/pj/config_site.h
# All or nothing: the file is only changed when every part of the fix finds its place, and perl's
# status says which it was.
if perl -0777 -i -pe '
  my $t = $_;
  if ($t =~ s{(static void call_rtp_cb\(.*?\n\{\n(?:.*?\n)*?    void \*user_data;\n)}{$1    pj_bool_t cleared;\n}s
      and $t =~ s{(    user_data = udp->user_data;\n)(\n    if \(udp->base.grp_lock\)\n        pj_grp_lock_release\(udp->base.grp_lock\);\n)}
                 {$1    cleared = bytes_read > 0 && udp->rtp_src_addr.addr.sa_family != pj_AF_INET() &&\n              udp->rtp_src_addr.addr.sa_family != pj_AF_INET6();\n$2\n    if (cleared) {\n        if (rem_switch)\n            *rem_switch = PJ_FALSE;\n        return;\n    }\n}) {
    $_ = $t;
    $applied = 1;
  }
  END { exit($applied ? 0 : 1) }
' pjmedia/src/pjmedia/transport_udp.c; then
  echo "pjproject: packets whose source an attach cleared are dropped, with any switch asked before them"
else
  echo "pjproject: the media transport differs from the one patched; built as it is" >&2
fi
./configure "${CONFIGURE_ARGS[@]}" CFLAGS="-O2 -fPIC" CXXFLAGS="-O2 -fPIC" >"$work/configure.log" 2>&1 \
  || { echo "configure failed:" >&2; tail -n 40 "$work/configure.log" >&2; exit 1; }
make dep >"$work/dep.log" 2>&1 || { echo "make dep failed:" >&2; tail -n 40 "$work/dep.log" >&2; exit 1; }
jobs=$(nproc)
# A parallel make sometimes stops on an object another rule has not written yet.
make -j"$jobs" >"$work/make.log" 2>&1 || make -j"$jobs" >"$work/make.log" 2>&1 || make >"$work/make.log" 2>&1 \
  || { echo "make failed:" >&2; tail -n 40 "$work/make.log" >&2; exit 1; }
# Install beside the old prefix and swap, so programs using the old one never see it half-written.
stage="$PREFIX.stage"
rm -rf "$stage" "$PREFIX.old"
make install DESTDIR="$stage" >"$work/install.log" 2>&1 \
  || { echo "make install failed:" >&2; tail -n 40 "$work/install.log" >&2; exit 1; }
printf '%s' "$stamp_text" > "$stage$PREFIX/.kalto-stamp"
[ -d "$PREFIX" ] && mv "$PREFIX" "$PREFIX.old"
mkdir -p "$(dirname "$PREFIX")"
mv "$stage$PREFIX" "$PREFIX"
rm -rf "$stage" "$PREFIX.old"
echo "pjproject ${PJ_VERSION} installed in $PREFIX"
