#!/usr/bin/env bash
# The tool built for x86-64, i386 (run natively or under qemu-i386) and 32-bit
# ARM (run under qemu-arm) must do exactly the same: each variant runs every
# operation on its own copy of the same ELF64 and ELF32 libraries, and the
# edited files, the exit statuses and what the runs print must be identical,
# byte for byte.
#
# The variants are taken from TOVRIN_NATIVE, TOVRIN_I386 and TOVRIN_ARMHF
# (a command each, e.g. "qemu-arm -L /usr/arm-linux-gnueabihf build-armhf/tovrin")
# when set; a missing one is built here from the source tree with the
# toolchain files in cmake/.  The tool under test ($1) joins them, and takes
# the place of the variant that it is itself.
source "$(dirname "$0")/support/common.sh" "$@"
SRC=$(cd "$SUPPORT/../../.." && pwd)
GIVEN=$(realpath "$1")

# is_given COMMAND: whether COMMAND is the tool under test itself, so that
# running it again would only compare the tool with itself.
is_given() { [ "$(realpath -q "$1" 2>/dev/null)" = "$GIVEN" ]; }

# build_variant NAME [TOOLCHAIN_FILE]: configures and builds only the tool.
build_variant() {
  local dir=$WORK/build-$1 args=(-DTOVRIN_TESTS=OFF -DTOVRIN_BENCH=OFF)
  [ -n "${2:-}" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/$2")
  if cmake -S "$SRC" -B "$dir" -G Ninja "${args[@]}" >"$dir.log" 2>&1 &&
     cmake --build "$dir" --target tovrin >>"$dir.log" 2>&1; then
    echo "$dir/tovrin"
  else
    echo "SKIP variant $1: cannot build it here ($(tail -1 "$dir.log"))" >&2
    return 1
  fi
}

declare -A VARIANT=([given]=$TOVRIN)
if { [ -n "${TOVRIN_NATIVE:-}" ] && is_given "$TOVRIN_NATIVE"; } ||
   { [ -z "${TOVRIN_NATIVE:-}" ] && [ "$(uname -m)" = x86_64 ] &&
     readelf -h "$GIVEN" 2>/dev/null | grep 'Machine: *Advanced Micro Devices X86-64' >/dev/null; }; then
  echo "variant native: the tool under test"
else
  VARIANT[native]=${TOVRIN_NATIVE:-$(build_variant native)} || unset 'VARIANT[native]'
fi
# An i386 build runs natively or under qemu-i386, as the probe in
# common.sh found; TOVRIN_I386 may name the program itself or a wrapper.
if [ -n "$I386_NONE" ]; then
  echo "SKIP variant i386: i386 programs cannot run here: $I386_NONE"
elif [ -n "${TOVRIN_I386:-}" ] && is_given "$TOVRIN_I386"; then
  echo "variant i386: the tool under test"
elif bin=${TOVRIN_I386:-$(build_variant i386 i386-gcc.cmake)}; then
  if is_i386 "$bin"; then bin=$(i386_command "$bin"); fi
  VARIANT[i386]=$bin
  echo "variant i386: i386 programs run here $I386_HOW"
fi
if [ -z "${TOVRIN_ARMHF:-}" ] && command -v qemu-arm >/dev/null &&
   bin=$(build_variant armhf armhf-clang.cmake); then
  TOVRIN_ARMHF="qemu-arm -L /usr/arm-linux-gnueabihf $bin"
fi
if [ -n "${TOVRIN_ARMHF:-}" ] && is_given "$TOVRIN_ARMHF"; then
  echo "variant armhf: the tool under test"
elif [ -n "${TOVRIN_ARMHF:-}" ]; then
  VARIANT[armhf]=$TOVRIN_ARMHF
fi
if [ "${#VARIANT[@]}" -lt 2 ]; then
  echo "SKIP: no second variant of the tool to compare with"
  exit 77
fi
for v in "${!VARIANT[@]}"; do
  mkdir -p "$WORK/run.$v"
  echo "variant $v: ${VARIANT[$v]}"
done

CASE=0
INPUTS=$WORK/inputs
mkdir -p "$INPUTS"

# compare STATUS NAME ARGS...: every variant runs tovrin ARGS NAME in its
# own directory on a fresh copy of $INPUTS/NAME; all must agree with "given",
# and it must end with STATUS, so that agreeing failures do not pass.
compare() {
  local status=$1 name=$2 v ref=$WORK/run.given differ=0 k
  shift 2
  CASE=$((CASE + 1))
  k=$CASE
  for v in "${!VARIANT[@]}"; do
    cp "$INPUTS/$name" "$WORK/run.$v/$name"
    # shellcheck disable=SC2086  # a variant may be an emulator command line
    (cd "$WORK/run.$v" && ${VARIANT[$v]} "$@" "$name" >"$k.out" 2>"$k.err"
     echo $? >"$k.rc"; mv "$name" "$k.elf") || true
  done
  if [ "$(cat "$ref/$k.rc")" != "$status" ]; then
    fail "$name (tovrin $*): status $(cat "$ref/$k.rc"), not $status: $(head -1 "$ref/$k.err")"
    differ=1
  fi
  for v in "${!VARIANT[@]}"; do
    [ "$v" = given ] && continue
    for ext in elf out err rc; do
      if ! cmp -s "$ref/$k.$ext" "$WORK/run.$v/$k.$ext"; then
        fail "$name (tovrin $*): $v differs from the tool under test in $ext (case $k)"
        differ=1
      fi
    done
  done
  [ "$differ" -eq 0 ] && pass
  return 0
}

for tc in x86_64-gcc-bfd x86_64-clang-lld aarch64-clang-lld i386-gcc-bfd armhf-clang-lld armhf-clang-bfd \
          mips64el-clang-bfd; do
  toolchain_ready "$tc" || continue
  for n in 8 600; do
    for style in gnu both sysv; do
      build_lib "$tc" "$n" "$INPUTS/$tc.$n.$style.so" -Wl,--hash-style=$style
    done
    cp "$INPUTS/$tc.$n.sysv.so" "$INPUTS/$tc.$n.junk.so"
    corrupt_sysv "$INPUTS/$tc.$n.junk.so"
    # A file cut short: every variant must refuse it alike.
    head -c 2000 "$INPUTS/$tc.$n.gnu.so" >"$INPUTS/$tc.$n.cut.so"

    for style in gnu both; do compare 0 "$tc.$n.$style.so"; done
    compare 0 "$tc.$n.junk.so" -r
    compare 0 "$tc.$n.gnu.so" -r
    compare 0 "$tc.$n.sysv.so" -f fn_1 -t fx_1
    compare 0 "$tc.$n.gnu.so" -f fn_2 -t fx_2
    compare 0 "$tc.$n.both.so" -l
    compare 1 "$tc.$n.cut.so" -r
    compare 0 "$tc.$n.cut.so" -l
  done
  echo "done $tc"
done
finish
