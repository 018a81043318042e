#!/usr/bin/env bash
# tools/win/build_thirdparty.sh <prefix>
#
# Builds the static i686 Windows libraries the Windows build links into
# <prefix>: libcurl (Schannel, HTTP and HTTPS only, gzip through zlib), cJSON, libzip (zlib from
# libz-mingw-w64-dev), GoogleTest with gMock, and cpp-httplib's single header.
# Everything comes from Debian's source packages, fetched with apt through
# the machine's own apt sources (their deb-src twins, in a private apt state
# under <prefix>), so nothing here names a package host and nothing of theirs
# enters the repository. Runs once: a stamp holding this script's digest
# says the prefix is complete. Output goes to <prefix>/logs, shown on failure.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <prefix>" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
toolchain="$root/cmake/toolchain-mingw-i686.cmake"
jobs=$(nproc 2>/dev/null || echo 2)

stamp="$prefix/.complete"
digest=$(sha256sum "$0" | cut -d' ' -f1)
[ "$(cat "$stamp" 2>/dev/null)" = "$digest" ] && exit 0

# Two builds started at once (./run build-win twice) take turns.
exec 9>"$prefix/.lock"
flock 9
[ "$(cat "$stamp" 2>/dev/null)" = "$digest" ] && exit 0

rm -f "$stamp"
work="$prefix/work"
logs="$prefix/logs"
rm -rf "$work" "$logs"
mkdir -p "$work/src" "$logs"
started=$SECONDS

# step <name> <command...>: runs the command quietly, its output in
# logs/<name>.log; on failure shows the end of that log and stops.
step() {
  local name=$1
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    echo "build_thirdparty: $name failed; the end of $logs/$name.log:" >&2
    tail -n 60 "$logs/$name.log" >&2
    exit 1
  fi
}

# --- Debian's source packages --------------------------------------------

apt_dir="$prefix/apt"

# The deb-src twin of every enabled 'deb' entry of the machine's apt sources.
write_apt_sources() {
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local f
  : >"$apt_dir/sources.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: those whose Types has deb, as deb-src, without the
    # binary architectures.
    awk '
      function flush() {
        if (keep && !disabled && text != "") printf "%s\n", text
        text = ""; keep = 0; disabled = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" {
        for (i = 2; i <= NF; i++) if ($i == "deb") keep = 1
        text = text "Types: deb-src\n"; next
      }
      tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
      tolower($1) == "architectures:" { next }
      { text = text $0 "\n" }
      END { flush() }
    ' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  if ! grep -qs . "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.sources; then
    echo "build_thirdparty: no 'deb' entry in /etc/apt/sources.list{,.d}: nowhere to fetch Debian's sources from" >&2
    exit 1
  fi
}

apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Acquire::Languages=none"
)

fetch_sources() (
  # A broken third-party entry must not stop Debian's own.
  apt-get "${apt_options[@]}" update || true
  cd "$work/src"
  apt-get "${apt_options[@]}" source --download-only curl cjson libzip googletest cpp-httplib
  local dsc
  for dsc in ./*.dsc; do
    dpkg-source -x "$dsc" "${dsc%%_*}"
  done
)

# --- the builds ----------------------------------------------------------

# cmake_build <name> [cmake arguments...]: configures, builds and installs
# the package unpacked into src/<name> with the project's own toolchain.
cmake_build() {
  local name=$1
  shift
  cmake -S "$work/src/$name" -B "$work/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORU_WIN_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  cmake --build "$work/build-$name" -j "$jobs"
  cmake --install "$work/build-$name"
}

build_curl() {
  cmake_build curl -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
    -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_GNUTLS=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF
}

build_cjson() {
  # Static: no dllexport from whatever links it.
  cmake_build cjson -DENABLE_CJSON_TEST=OFF -DENABLE_CJSON_UTILS=OFF -DENABLE_CUSTOM_COMPILER_FLAGS=OFF \
    -DBUILD_SHARED_AND_STATIC_LIBS=OFF -DCJSON_OVERRIDE_BUILD_SHARED_LIBS=ON -DCJSON_BUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS=-DCJSON_HIDE_SYMBOLS
}

build_libzip() {
  cmake_build libzip -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
}

build_googletest() {
  cmake_build googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

install_httplib() {
  local version
  version=$(sed -n 's/^Version: \([0-9.]*\).*/\1/p' "$work"/src/cpp-httplib_*.dsc | head -n 1)
  install -D -m 644 "$work/src/cpp-httplib/httplib.h" "$prefix/include/httplib.h"
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (single header)
Version: $version
Cflags: -I\${includedir}
Libs: -lws2_32
PC
}

# What links these libraries statically must say so in its compile flags
# (their headers declare dllimport otherwise); the .pc files carry it.
fix_pkgconfig() {
  local pc="$prefix/lib/pkgconfig"
  grep -q ZIP_STATIC "$pc/libzip.pc" || sed -i 's|^Cflags:.*|& -DZIP_STATIC|' "$pc/libzip.pc"
  grep -q CJSON_HIDE_SYMBOLS "$pc/libcjson.pc" || sed -i 's|^Cflags:.*|& -DCJSON_HIDE_SYMBOLS|' "$pc/libcjson.pc"
  grep -q CURL_STATICLIB "$pc/libcurl.pc" || sed -i 's|^Cflags:.*|& -DCURL_STATICLIB|' "$pc/libcurl.pc"
}

echo "building the Windows third-party libraries into $prefix (logs: $logs)"
step apt-sources write_apt_sources
step fetch fetch_sources
# libcurl takes longest (its configure step mostly runs one probe after
# another): beside the others.
step curl build_curl &
curl=$!
step cjson build_cjson
step libzip build_libzip
step googletest build_googletest
step httplib install_httplib
wait "$curl" || exit 1
step pkgconfig fix_pkgconfig
rm -rf "$work" "$apt_dir"
echo "$digest" >"$stamp"
echo "Windows third-party libraries built in $((SECONDS - started)) s"
