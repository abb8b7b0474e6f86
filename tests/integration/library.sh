#!/usr/bin/env bash
# The library others link: the build's install gives a CMake package, and
# the example program (examples/convert_in_memory), built against it with
# find_package(tovrin), converts the sample library in memory into what the
# tool writes with -o, byte for byte and line for line, and refuses what
# the tool refuses with the same words and status.
source "$(dirname "$0")/support/common.sh" "$@"

SOURCE=$(cd "$SUPPORT/../../.." && pwd)
BUILD=$(cd "$(dirname "$TOVRIN")" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  echo "SKIP: $TOVRIN is not in a CMake build directory"
  exit 77
fi
if [ -n "$(cache CMAKE_TOOLCHAIN_FILE)" ]; then
  echo "SKIP: a build for another machine: the example is built by this machine's compiler"
  exit 77
fi

PREFIX=$WORK/prefix
rm -rf "$PREFIX" "$WORK/example"
if cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 &&
   cmake -S "$SOURCE/examples/convert_in_memory" -B "$WORK/example" -G Ninja \
     -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_CXX_COMPILER="$(cache CMAKE_CXX_COMPILER)" \
     >"$WORK/example.log" 2>&1 &&
   cmake --build "$WORK/example" >>"$WORK/example.log" 2>&1; then
  pass
else
  fail "the example does not build against the installed package: $(tail -n 3 "$WORK/example.log")"
  finish
fi
for f in include/tovrin/tovrin.h lib/libtovrin.a lib/cmake/tovrin/tovrinConfig.cmake; do
  ls "$PREFIX"/$f >/dev/null 2>&1 || ls "$PREFIX"/${f/lib\//lib*/} >/dev/null 2>&1 || fail "not installed: $f"
done
EXAMPLE=$WORK/example/convert_in_memory

# run_both NAME: the example on NAME into NAME.api, the tool with -o into
# NAME.tool, both in $WORK so that their lines name NAME alike.
run_both() {
  local api=0 tool=0
  cd "$WORK"
  "$EXAMPLE" "$1" "$1.api" >"$1.api.out" 2>"$1.api.err" || api=$?
  "$TOVRIN" -o "$1.tool" "$1" >"$1.tool.out" 2>"$1.tool.err" || tool=$?
  cd "$OLDPWD"
  echo "$api" >"$WORK/$1.api.rc"
  echo "$tool" >"$WORK/$1.tool.rc"
}
same() { if cmp -s "$WORK/$1" "$WORK/$2"; then pass; else fail "$1 and $2 differ: $(diff "$WORK/$1" "$WORK/$2" | head -4 | tr '\n' ' ')"; fi; }

cp "$BUILD/libsample.so" "$WORK/libsample.so"
run_both libsample.so
same libsample.so.api.rc libsample.so.tool.rc
same libsample.so.api libsample.so.tool
same libsample.so.api.out libsample.so.tool.out
if [ "$(<"$WORK/libsample.so.api.rc")" = 0 ] && "$TOVRIN" --check "$WORK/libsample.so.api" >/dev/null; then
  pass
else
  fail "the example's result fails --check: $("$TOVRIN" --check "$WORK/libsample.so.api" 2>&1 | head -3)"
fi

# A file the tool refuses: the same status and the same line.
printf 'not an ELF file at all\n' >"$WORK/text.so"
run_both text.so
same text.so.api.rc text.so.tool.rc
same text.so.api.err text.so.tool.err
[ ! -e "$WORK/text.so.api" ] && pass || fail "the example wrote a result for a refused file"
finish
