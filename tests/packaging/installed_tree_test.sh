#!/bin/sh
# Installs the built library into a fresh prefix and builds a small host
# program against the installed tree twice, with pkg-config and with
# CMake's find_package, then runs both. Also checks the pkg-config file
# that an absolute library directory gives.
#
#   installed_tree_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -eu

cmake=$1
build=$2
source=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/ms-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/usr"

fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" \
  || { cat "$work/install.log" >&2; fail "install"; }

pc=$(find "$prefix" -name morvek-subscription.pc)
[ -n "$pc" ] || fail "no pkg-config file installed"
# The install writes into the build tree too (the pkg-config file for this
# prefix, the install manifest): a user who cannot write the tree cannot
# install from it.
grep -qx "prefix=$prefix" "$build/pkgconfig/morvek-subscription.pc" \
  || fail "the pkg-config file for the prefix is not made in the build tree"
grep -q "^$prefix/" "$build/install_manifest.txt" || fail "no install manifest in the build tree"
grep -qx "prefix=$prefix" "$pc" || { cat "$pc" >&2; fail "pkg-config prefix is not the install prefix"; }
grep -q "_TURN_OFF_PLATFORM_STRING" "$pc" && fail "Cflags carry the HTTP library's macro"
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH="$(dirname "$pc")"
[ "$(pkg-config --variable=libdir morvek-subscription)" = "$libdir" ] || fail "libdir"
[ "$(pkg-config --variable=includedir morvek-subscription)" = "$prefix/include" ] || fail "includedir"

# With pkg-config.
# shellcheck disable=SC2046
# CXXFLAGS and LDFLAGS carry the sanitizer build's flags, which a program
# linking the instrumented library needs too; CMake reads them likewise.
# shellcheck disable=SC2086
c++ -std=c++17 ${CXXFLAGS:-} -o "$work/consumer-pc" "$source/tests/packaging/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs morvek-subscription) ${LDFLAGS:-} || fail "build with pkg-config"

# With CMake.
"$cmake" -S "$source/tests/packaging/consumer" -B "$work/consumer-build" \
  -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log" 2>&1 \
  || { cat "$work/configure.log" >&2; fail "find_package"; }
"$cmake" --build "$work/consumer-build" > "$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; fail "build with CMake"; }

for program in "$work/consumer-pc" "$work/consumer-build/consumer"; do
  # The program asks for the library's interface by its version node.
  objdump -p "$program" | grep -q "MORVEK_SUBSCRIPTION_0" || fail "$program names no version node"
  out=$(LD_LIBRARY_PATH="$libdir" "$program") || fail "$program: $out"
  [ "$out" = "entry valid" ] || fail "$program printed: $out"
done

# An absolute library directory is written as it is.
"$cmake" -DMS_PC_TEMPLATE="$source/cmake/morvek-subscription.pc.in" \
  -DMS_PC_OUTPUT="$work/abs.pc" -DMS_PC_VERSION=1 -DMS_PC_LIBDIR_DIR=/opt/ms/lib64 \
  -DMS_PC_INCLUDEDIR_DIR=include -DCMAKE_INSTALL_PREFIX=/opt/ms -DMS_PC_NO_INSTALL=1 \
  -P "$source/cmake/install_pkgconfig.cmake" || fail "pkg-config script"
grep -qx "prefix=/opt/ms" "$work/abs.pc" || fail "absolute: prefix"
grep -qx "libdir=/opt/ms/lib64" "$work/abs.pc" || { cat "$work/abs.pc" >&2; fail "absolute: libdir"; }
grep -qx 'includedir=${prefix}/include' "$work/abs.pc" || fail "absolute: includedir"

echo "installed tree: pkg-config and CMake consumers built and ran"
