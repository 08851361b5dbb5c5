#!/usr/bin/env bash
# Cross-builds the Windows executable: installs MinGW-w64 (posix threads)
# and Wine, builds SQLite, curl (Schannel), fmt, spdlog, GoogleTest, Imath
# and OpenEXR from Debian's source packages into a private prefix under
# build/ (kept between runs: a library is built again only when its source
# version changes), and builds build/windows/vexmoor-transcoder.exe with
# cacert.pem and the burn-in font (with its licence) beside it.
# Idempotent. Nothing outside the build folder changes but the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/install-deps.sh --with-windows

DEPS=${VEXMOOR_WINDOWS_DEPS:-$ROOT/build/windows-deps}
PREFIX=$DEPS/prefix
HOST=x86_64-w64-mingw32
JOBS=$(nproc)
export VEXMOOR_WINDOWS_PREFIX=$PREFIX
mkdir -p "$DEPS/src" "$PREFIX/include" "$PREFIX/lib/cmake"

# Debian's source packages through a private sources list made from the
# machine's own entries for its release (type deb turned into deb-src), so
# that neither a host name lands in the repository nor the machine's apt
# configuration changes.
APT=$DEPS/apt
APT_OPTIONS=(-o Dir::Etc::SourceList="$APT/sources.list" -o Dir::Etc::SourceParts="$APT/sources.list.d"
  -o Dir::State::Lists="$APT/lists" -o Dir::Cache="$APT/cache")
apt_private() { apt-get "${APT_OPTIONS[@]}" "$@"; }
apt_cache_private() { apt-cache "${APT_OPTIONS[@]}" "$@"; }
prepare_sources() {
  [[ -f $APT/ready ]] && return
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  rm -rf "$APT" && mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/cache/archives/partial"
  : >"$APT/sources.list"
  local suites="$codename $codename-updates $codename-security"
  if [[ -f /etc/apt/sources.list ]]; then
    awk -v suites="$suites" 'BEGIN { split(suites, s, " "); for (i in s) ok[s[i]] = 1 }
      $1 == "deb" { n = 2; if ($2 ~ /^\[/) { while ($n !~ /\]$/) n++; n++ }
                    if (ok[$(n + 1)]) { $1 = "deb-src"; print } }' /etc/apt/sources.list >>"$APT/sources.list"
  fi
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    # Keep the stanzas of this release only; their other suites are dropped.
    awk -v suites="$suites" 'BEGIN { split(suites, s, " "); for (i in s) ok[s[i]] = 1; RS = ""; ORS = "\n\n" }
      { keep = 0; out = ""; n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^Suites:/) { m = split(substr(line, 8), words, " "); kept = ""
            for (j = 1; j <= m; j++) if (ok[words[j]]) kept = kept " " words[j]
            if (kept == "") { keep = -1 } else { line = "Suites:" kept; if (keep == 0) keep = 1 } }
          if (line ~ /^Types:/) line = "Types: deb-src"
          out = out line "\n" }
        if (keep == 1) print out }' "$file" >"$APT/sources.list.d/$(basename "$file")"
  done
  apt_private update -qq
  touch "$APT/ready"
}

# Unpacks the source package `$1` into $DEPS/src/$1-<version> and prints
# that folder; the version comes from the private lists.
fetch_source() {
  local package=$1 version folder
  version=$(apt_cache_private showsrc "$package" 2>/dev/null | awk '/^Version:/ { print $2; exit }')
  [[ -n $version ]] || { echo "build-windows: no source package $package" >&2; exit 1; }
  folder=$DEPS/src/$package-${version//[:~]/_}
  if [[ ! -f $folder/.unpacked ]]; then
    rm -rf "$folder" "$DEPS/src/download" && mkdir -p "$DEPS/src/download"
    (cd "$DEPS/src/download" && apt_private source -qq "$package=$version" >/dev/null)
    local unpacked
    unpacked=$(find "$DEPS/src/download" -mindepth 1 -maxdepth 1 -type d | head -1)
    mv "$unpacked" "$folder"
    rm -rf "$DEPS/src/download"
    touch "$folder/.unpacked"
  fi
  echo "$folder"
}

# Runs the build of library `$1` unless the same source version was built.
built() { [[ -f $PREFIX/.built-$1 && $(cat "$PREFIX/.built-$1") == "$2" ]]; }
mark_built() { echo "$2" >"$PREFIX/.built-$1"; }

CROSS_CMAKE=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF)

build_sqlite() {
  local src
  src=$(fetch_source sqlite3)
  built sqlite "$src" && return
  echo "build-windows: SQLite from $(basename "$src")"
  local work=$DEPS/work/sqlite
  rm -rf "$work" && mkdir -p "$work"
  # The amalgamation is generated (tclsh) on the build machine, then compiled for Windows.
  (cd "$work" && "$src/configure" --quiet >/dev/null && make -s sqlite3.c >/dev/null)
  x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$work/sqlite3.c" \
    -o "$work/sqlite3.o"
  x86_64-w64-mingw32-ar rcs "$PREFIX/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$work/sqlite3.h" "$work/sqlite3ext.h" "$PREFIX/include/"
  mark_built sqlite "$src"
}

build_curl() {
  local src
  src=$(fetch_source curl)
  # Built with UNICODE: curl then reads the file names it is given (the CA
  # bundle beside the executable, under a user folder that may hold any
  # letter) as UTF-8 and opens them by their wide names.
  local recipe="$src unicode"
  built curl "$recipe" && return
  echo "build-windows: curl (Schannel) from $(basename "$src")"
  local work=$DEPS/work/curl
  rm -rf "$work" && mkdir -p "$work"
  if [[ ! -x $src/configure ]]; then (cd "$src" && autoreconf -fi >/dev/null 2>&1); fi
  (cd "$work" && CC=$HOST-gcc-posix AR=$HOST-ar RANLIB=$HOST-ranlib CPPFLAGS="-DUNICODE -D_UNICODE" \
    "$src/configure" --quiet --host=$HOST \
    --prefix="$PREFIX" --disable-shared --enable-static --with-schannel --without-libpsl --without-zlib \
    --without-brotli --without-zstd --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2 --disable-ldap --disable-ldaps \
    --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
    --disable-smtp --disable-gopher --disable-mqtt --disable-manual >/dev/null &&
    make -s -j"$JOBS" -C lib >/dev/null && make -s -C lib install >/dev/null && make -s -C include install >/dev/null)
  mark_built curl "$recipe"
}

build_cmake_library() {
  local name=$1 src=$2
  shift 2
  built "$name" "$src" && return
  echo "build-windows: $name from $(basename "$src")"
  local work=$DEPS/work/$name
  rm -rf "$work"
  cmake -S "$src" -B "$work" "${CROSS_CMAKE[@]}" -DCMAKE_PREFIX_PATH="$PREFIX" "$@" >/dev/null
  cmake --build "$work" -j"$JOBS" >/dev/null
  cmake --install "$work" >/dev/null
  mark_built "$name" "$src"
}

prepare_sources
build_sqlite
build_curl
build_cmake_library fmt "$(fetch_source fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF
build_cmake_library spdlog "$(fetch_source spdlog)" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
  -DSPDLOG_BUILD_TESTS=OFF
build_cmake_library googletest "$(fetch_source googletest)" -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON
# EXR frames: OpenEXR on Imath, with zlib from Debian's MinGW package (static,
# see the toolchain file). Either not found fails the configure, instead of
# OpenEXR fetching a copy of its own from the network. Its warnings under
# MinGW (visibility attributes, its own deprecations) are not ours to act on.
build_cmake_library imath "$(fetch_source imath)" -DBUILD_TESTING=OFF -DPYTHON=OFF -DDOCS=OFF
build_cmake_library openexr "$(fetch_source openexr)" -DCMAKE_C_FLAGS=-w -DCMAKE_CXX_FLAGS=-w \
  -DBUILD_TESTING=OFF -DOPENEXR_BUILD_TOOLS=OFF -DOPENEXR_INSTALL_TOOLS=OFF -DOPENEXR_INSTALL_EXAMPLES=OFF \
  -DDOCS=OFF -DOPENEXR_INSTALL_PKG_CONFIG=OFF -DCMAKE_REQUIRE_FIND_PACKAGE_ZLIB=ON \
  -DCMAKE_REQUIRE_FIND_PACKAGE_Imath=ON

# Header-only libraries are the same on every system: Boost and nlohmann/json
# from the machine, seen through the prefix so that no other header of the
# machine's own C library reaches the cross compiler.
ln -sfn /usr/include/boost "$PREFIX/include/boost"
ln -sfn /usr/include/nlohmann "$PREFIX/include/nlohmann"
mkdir -p "$PREFIX/lib/cmake/nlohmann_json"
cat >"$PREFIX/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<EOF
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$PREFIX/include")
EOF
cat >"$PREFIX/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION $(dpkg-query -W -f='${Version}' nlohmann-json3-dev | cut -d- -f1))
set(PACKAGE_VERSION_COMPATIBLE TRUE)
EOF

cmake --preset windows >/dev/null
cmake --build --preset windows -j"$JOBS"
