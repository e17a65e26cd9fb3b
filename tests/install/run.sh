#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds and runs the consumer
# program against it, found as a CMake package or through pkg-config.
#
#   run.sh cmake|pkg-config BUILD_DIR LIBDIR CXX [TOOL] [FLAGS] [LIBEXECDIR]
#
# LIBDIR and LIBEXECDIR are the build's CMAKE_INSTALL_LIBDIR and
# CMAKE_INSTALL_LIBEXECDIR (default libexec); TOOL is "tool" when the build
# has the zrparproc tool; FLAGS are compiler and linker flags the consumer
# needs too (sanitizers). The prefix is removed on every way out.
set -euo pipefail

mode=${1:-} build=${2:-} libdir=${3:-} cxx=${4:-} tool=${5:-} flags=${6:-} libexecdir=${7:-libexec}
[ -n "$cxx" ] || { sed -n '2,10p' "$0" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zr-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }

# What the package holds, and nothing of the build's internals.
for f in "$libdir/libZrParProcS.so" "$libdir/libZrConfig.so" "$libdir/libZrCoreUtils.so" \
  "$libdir/zeralith/ZrParProcS.res" "$libdir/cmake/ZrParProcS/ZrParProcSConfig.cmake" \
  "$libdir/cmake/ZrParProcS/ZrParProcSConfigVersion.cmake" "$libdir/pkgconfig/ZrParProcS.pc" \
  include/ZrParProcS/ZrParProcS.h include/ZrParProcS/ZrParProcTask.h include/ZrParProcS/host/ZrXIniTree.h; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
soname=$(readelf -d "$prefix/$libdir/libZrParProcS.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libZrParProcS.so.1 ] || fail "SONAME is '$soname'"
[ -L "$prefix/$libdir/$soname" ] || fail "no link $soname"
stray=$(find "$prefix" -name '*.a' -o -name '*_test' -o -name '*internal*' -o -name '*test_support*')
[ -z "$stray" ] || fail "internal files installed: $stray"
worker=$prefix/$libexecdir/zeralith/zr_reporting_worker
[ -x "$worker" ] || fail "the example worker is not installed as $libexecdir/zeralith/zr_reporting_worker"
mkdir -m 700 "$work/home"
if [ "$tool" = tool ]; then
  [ -x "$prefix/bin/zrparproc" ] || fail "zrparproc not installed"
  # Run from the prefix alone: the tool must find the installed libraries.
  env -u LD_LIBRARY_PATH ZR_HOME="$work/home" "$prefix/bin/zrparproc" --help >/dev/null || fail "zrparproc --help failed"
  # The worker too, on a task file the tool wrote: it reads its typed steps.
  env -u LD_LIBRARY_PATH ZR_HOME="$work/home" "$prefix/bin/zrparproc" task write 7 --name first \
    --set steps=uint:2 --set step_ms=uint:0 >/dev/null || fail "zrparproc task write failed"
  ran=$(env -u LD_LIBRARY_PATH -u ZR_RESOURCE_PATH ZR_HOME="$work/home" "$worker" 0x7 2>&1) ||
    fail "the installed worker failed: $ran"
  [ "$ran" = $'task 7 "first": 2 steps of 0 ms\ntask 7 "first": done' ] || fail "the installed worker said: $ran"
else
  # Without a task it names its use (exit 2); a missing library would be 127.
  rc=0
  env -u LD_LIBRARY_PATH "$worker" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 2 ] || fail "the installed worker ended with $rc without a task"
fi

case $mode in
cmake)
  cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; exit 1; }
  found=$(sed -n 's/^ZrParProcS_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
  [ "$found" = "$prefix/$libdir/cmake/ZrParProcS" ] || fail "found the package in '$found'"
  cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
  # The consumer sets no standard: the imported target carries C++17 (a
  # compiler whose default is C++17 already would not show it on the command line).
  grep -q 'INTERFACE_COMPILE_FEATURES "cxx_std_17"' "$prefix/$libdir"/cmake/ZrParProcS/*.cmake ||
    fail "the installed target does not require cxx_std_17"
  program=$work/consumer/consumer
  ;;
pkg-config)
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  pc_flags=$(pkg-config --cflags --libs ZrParProcS) || fail "pkg-config does not know ZrParProcS"
  case " $pc_flags " in *" -I$prefix/"*"include/ZrParProcS/host "*) ;; *) fail "no host include dir in: $pc_flags" ;; esac
  program=$work/consumer-pc
  # Qt's headers insist on position-independent code. The rpath is the
  # consumer's own business: the library does not choose where it lies.
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 -fPIC $flags "$here/consumer/main.cpp" -o "$program" $pc_flags \
    -Wl,-rpath,"$prefix/$libdir" || fail "the pkg-config build failed"
  # Below C++17 the public header stops the compiler with a clear message.
  # shellcheck disable=SC2086
  if old=$("$cxx" -std=c++14 -fsyntax-only $(pkg-config --cflags ZrParProcS) "$here/consumer/main.cpp" 2>&1); then
    fail "a C++14 build was not refused"
  fi
  grep -q 'ZrParProcS needs C++17 or later' <<<"$old" || fail "a C++14 build failed without the clear message: $old"
  ;;
*)
  sed -n '2,10p' "$0" >&2
  exit 2
  ;;
esac

# No library path and no resource path from the environment: the program must
# reach the installed libraries, and through them the installed texts.
output=$(env -u LD_LIBRARY_PATH -u ZR_RESOURCE_PATH ZR_HOME="$work/home" "$program") || fail "the consumer failed"
echo "$output"
# Whole output first: grep -q ending the pipe early would fail ldd with SIGPIPE.
libraries=$(ldd "$program")
grep -q "$prefix/$libdir/libZrCoreUtils.so" <<<"$libraries" || fail "the consumer does not use the installed libraries"
expected=$'task 42: New task\ncomputer: Client'
[ "$output" = "$expected" ] || fail "expected:"$'\n'"$expected"
