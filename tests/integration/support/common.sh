# Shared helpers for the integration suites.  Source it with the tool's path
# and a work directory as $1 and $2:
#
#   source "$(dirname "$0")/support/common.sh" "$@"
#
# Toolchains are named ARCH-COMPILER-LINKER: x86_64-gcc-bfd, x86_64-gcc-gold,
# x86_64-clang-lld, aarch64-clang-lld, aarch64-clang-bfd, armhf-clang-lld,
# armhf-clang-bfd, i386-gcc-bfd, riscv64-clang-lld, riscv64-clang-bfd,
# ppc64el-clang-lld, ppc64el-clang-bfd, mips64el-clang-bfd (lld and gold
# refuse GNU hash on MIPS).  A toolchain whose compiler, linker, C library
# or emulator is missing is skipped with a visible line.  i386 programs run
# natively where the kernel can, else under qemu-i386.

set -euo pipefail

TOVRIN=$(realpath "$1")
WORK=$2
SUPPORT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SUITE=$(realpath "$0")
rm -rf "$WORK"
mkdir -p "$WORK"

FAILURES=0
CHECKS=0

fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
pass() { CHECKS=$((CHECKS + 1)); }

tc_arch() { echo "${1%%-*}"; }

# The compiler command line for a toolchain.
tc_cc() {
  case $1 in
    x86_64-gcc-bfd) echo "gcc -fuse-ld=bfd" ;;
    x86_64-gcc-gold) echo "gcc -fuse-ld=gold" ;;
    x86_64-clang-lld) echo "clang -fuse-ld=lld" ;;
    x86_64-clang-bfd) echo "clang -fuse-ld=bfd" ;;
    aarch64-clang-lld) echo "clang --target=aarch64-linux-gnu -fuse-ld=lld" ;;
    aarch64-clang-bfd) echo "clang --target=aarch64-linux-gnu -fuse-ld=bfd" ;;
    armhf-clang-lld) echo "clang --target=arm-linux-gnueabihf -fuse-ld=lld" ;;
    armhf-clang-bfd) echo "clang --target=arm-linux-gnueabihf -fuse-ld=bfd" ;;
    i386-gcc-bfd) echo "gcc -m32 -fuse-ld=bfd" ;;
    riscv64-clang-lld) echo "clang --target=riscv64-linux-gnu -fuse-ld=lld" ;;
    riscv64-clang-bfd) echo "clang --target=riscv64-linux-gnu -fuse-ld=bfd" ;;
    ppc64el-clang-lld) echo "clang --target=powerpc64le-linux-gnu -fuse-ld=lld" ;;
    ppc64el-clang-bfd) echo "clang --target=powerpc64le-linux-gnu -fuse-ld=bfd" ;;
    mips64el-clang-bfd) echo "clang --target=mips64el-linux-gnuabi64 -fuse-ld=bfd" ;;
    *) echo "unknown toolchain $1" >&2; return 1 ;;
  esac
}

# The compiler command line for a toolchain's test programs: lld 14 cannot
# link a riscv64 executable (R_RISCV_ALIGN needs the linker relaxation it
# lacks), so those are linked by bfd; the libraries under test keep lld.
tc_exe_cc() {
  case $1 in
    riscv64-clang-lld) tc_cc riscv64-clang-bfd ;;
    *) tc_cc "$1" ;;
  esac
}

# i386 programs run natively only on a kernel built with IA-32 emulation;
# elsewhere execve refuses them ("Exec format error") and they run under
# qemu-i386 with the host's own i386 libraries.  A probe decides once:
# RUN_I386 is the prefix that runs one here ("" natively), I386_HOW says
# which way, and I386_NONE, when set, why none runs at all.
RUN_I386=
I386_HOW=
I386_NONE=
probe_i386() {
  local probe=$WORK/i386probe
  printf '#include <stdio.h>\nint main(void) { printf("%%zu", sizeof(void *)); return 0; }\n' >"$probe.c"
  if ! gcc -m32 -o "$probe" "$probe.c" >"$probe.log" 2>&1; then
    I386_NONE="gcc -m32 cannot build a program ($(head -1 "$probe.log"))"
  elif [ "$("$probe" 2>/dev/null)" = 4 ]; then
    I386_HOW=natively
  elif ! command -v qemu-i386 >/dev/null; then
    I386_NONE="they do not run natively and qemu-i386 is not installed"
  elif [ "$(qemu-i386 -L / "$probe" 2>/dev/null)" = 4 ]; then
    RUN_I386="qemu-i386 -L /"
    I386_HOW="under $RUN_I386"
  else
    I386_NONE="they run neither natively nor under qemu-i386 -L /"
  fi
}
probe_i386

# is_i386 FILE: whether FILE is an i386 ELF file.
is_i386() { readelf -h "$1" 2>/dev/null | grep -q 'Machine: *Intel 80386'; }

# i386_command BIN: a single path that runs the i386 program BIN here: BIN
# itself, or a script in WORK that runs it under the emulator.  Fails, with
# the reason, when no i386 program runs here.
i386_command() {
  local bin wrapper
  bin=$(realpath "$1")
  if [ -n "$I386_NONE" ]; then
    echo "i386 programs cannot run here: $I386_NONE"
    return 1
  fi
  if [ -z "$RUN_I386" ]; then
    echo "$bin"
    return
  fi
  wrapper=$WORK/$(basename "$bin").i386-run
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$RUN_I386" "$bin" >"$wrapper"
  chmod +x "$wrapper"
  echo "$wrapper"
}

# The tool under test may itself be an i386 program.
if is_i386 "$TOVRIN"; then
  if ! TOVRIN=$(i386_command "$TOVRIN"); then
    echo "SKIP: the tool under test is an i386 program; $TOVRIN"
    exit 77
  fi
  echo "the tool under test is an i386 program, run ${I386_HOW}"
fi

# The command prefix that runs a program of this architecture here.
tc_run() {
  case $(tc_arch "$1") in
    aarch64) echo "qemu-aarch64 -L /usr/aarch64-linux-gnu" ;;
    armhf) echo "qemu-arm -L /usr/arm-linux-gnueabihf" ;;
    riscv64) echo "qemu-riscv64 -L /usr/riscv64-linux-gnu" ;;
    ppc64el) echo "qemu-ppc64le -L /usr/powerpc64le-linux-gnu" ;;
    mips64el) echo "qemu-mips64el -L /usr/mips64el-linux-gnuabi64" ;;
    i386) echo "$RUN_I386" ;;
    *) echo "" ;;
  esac
}

# Builds the loader checker for a toolchain into $WORK/loadcheck.TC; fails,
# with a SKIP line, when the toolchain or its emulator is missing here.
toolchain_ready() {
  local tc=$1 out="$WORK/loadcheck.$1" run
  [ -x "$out" ] && return 0
  if [ "$(tc_arch "$tc")" = i386 ]; then
    if [ -n "$I386_NONE" ]; then
      echo "SKIP toolchain $tc: i386 programs cannot run here: $I386_NONE"
      return 1
    fi
    echo "toolchain $tc: its programs run $I386_HOW"
  fi
  run=$(tc_run "$tc")
  if [ -n "$run" ] && ! command -v "${run%% *}" >/dev/null; then
    echo "SKIP toolchain $tc: ${run%% *} is not installed"
    return 1
  fi
  if ! $(tc_exe_cc "$tc") -O1 -o "$out" "$SUPPORT/loadcheck.c" -ldl >"$WORK/tc.$tc.log" 2>&1; then
    echo "SKIP toolchain $tc: cannot build here ($(head -1 "$WORK/tc.$tc.log"))"
    rm -f "$out"
    return 1
  fi
}

DROPGNUHASH=$WORK/dropgnuhash
gcc -O1 -o "$DROPGNUHASH" "$SUPPORT/dropgnuhash.c"

# gen_source N SRC MANIFEST: a C file with N exported functions, every one
# returning its own value, and their manifest.  Every fifth name carries
# UTF-8 bytes (set through an asm label, so any compiler takes it).
gen_source() {
  local n=$1 src=$2 man=$3 i name
  : >"$src"
  : >"$man"
  for ((i = 0; i < n; i++)); do
    if ((i % 5 == 4)); then
      name=$(printf 'caf\xc3\xa9_%d_\xe6\x97\xa5' "$i")
      printf 'int f%d(void) __asm__("%s");\n' "$i" "$name" >>"$src"
    else
      name="fn_$i"
      printf 'int f%d(void) __asm__("%s");\n' "$i" "$name" >>"$src"
    fi
    printf 'int f%d(void) { return %d; }\n' "$i" $((i * 7 + 3)) >>"$src"
    printf '%s %d\n' "$name" $((i * 7 + 3)) >>"$man"
  done
}

# The suites of one run share the libraries they build: tests/run-all sets
# TOVRIN_FIXTURES to a directory that it empties at its start.  A fixture
# is kept there under a key made of everything it is built from, and every
# later build of the same key, by any suite in any build of the tool,
# copies it instead.  Without TOVRIN_FIXTURES each suite builds its own.
FIXTURES=${TOVRIN_FIXTURES:-}
[ -z "$FIXTURES" ] || mkdir -p "$FIXTURES"

# fixture_key TEXT...: the key of a fixture made from TEXT, which names its
# inputs by content, not by a path into one suite's WORK.
fixture_key() { printf '%s\n' "$@" | sha1sum | cut -c1-20; }

# fixture_get KEY FILE...: copies fixture KEY's files into place, in the
# order they were kept; fails when there is no such fixture.
fixture_get() {
  local key=$1 i=0 f
  shift
  [ -n "$FIXTURES" ] && [ -f "$FIXTURES/$key.done" ] || return 1
  for f in "$@"; do
    cp "$FIXTURES/$key.$i" "$f" || return 1
    i=$((i + 1))
  done
}

# fixture_put KEY FILE...: keeps the files as fixture KEY.  Two suites that
# run side by side may both build it: each file is written under a name of
# this process and renamed, so that a reader only ever sees whole files.
fixture_put() {
  local key=$1 i=0 f
  shift
  [ -n "$FIXTURES" ] || return 0
  for f in "$@"; do
    cp "$f" "$FIXTURES/$key.$i.$$" && mv -f "$FIXTURES/$key.$i.$$" "$FIXTURES/$key.$i" || return 0
    i=$((i + 1))
  done
  touch "$FIXTURES/$key.done"
}

# The checks of a file's bytes (loaders, eu-elflint, strip, layout) say the
# same of the same bytes.  Every build of the tool edits the same inputs in
# a run, and they make the same bytes (crossbuild.sh compares them): when a
# suite's result is byte for byte one that passed those checks earlier in
# the run, in any build, they pass again without being run.  The key holds
# the files, what is checked, and the suites' scripts and helpers.
# result_key WHAT FILE...: the key of checks WHAT on FILE...
result_key() {
  local what=$1
  shift
  { echo "$what"; sha1sum "$@" "$SUITE" "$SUPPORT"/*.sh "$SUPPORT"/*.c | cut -d' ' -f1; } |
    sha1sum | cut -c1-20
}

# result_verified KEY: whether checks of KEY passed earlier in the run; if
# so, they are counted as passed again.
result_verified() {
  local n i
  [ -n "$FIXTURES" ] && [ -f "$FIXTURES/verified.$1" ] || return 1
  n=$(cat "$FIXTURES/verified.$1")
  for ((i = 0; i < n; i++)); do pass; done
}

# result_record KEY N: the N checks of KEY all passed.
result_record() {
  [ -n "$FIXTURES" ] || return 0
  echo "$2" >"$FIXTURES/verified.$1.$$" && mv -f "$FIXTURES/verified.$1.$$" "$FIXTURES/verified.$1"
}

# build_lib TC N OUT [LDFLAGS...]: a shared library of N functions built by
# toolchain TC; its manifest is OUT.manifest.
build_lib() {
  local tc=$1 n=$2 out=$3 key
  shift 3
  key=$(fixture_key build_lib "$(tc_cc "$tc")" "$n" "$@" "$(declare -f gen_source)")
  # A flag that names a file of this suite's WORK is not in the key.
  case "$*" in *"$WORK"*) key=nokey ;; esac
  [ "$key" != nokey ] && fixture_get "$key" "$out" "$out.c" "$out.manifest" && return 0
  gen_source "$n" "$out.c" "$out.manifest"
  $(tc_cc "$tc") -shared -fPIC -O1 -o "$out" "$out.c" "$@" || return
  [ "$key" = nokey ] || fixture_put "$key" "$out" "$out.c" "$out.manifest"
}

# musl's loader is a second real loader for x86-64 libraries: the loader
# checker built with musl-gcc is run by /lib/ld-musl-x86_64.so.1.  musl
# looks names up through DT_GNU_HASH when a library has it, so only a copy
# without it makes musl read DT_HASH.  musl takes a DT_NEEDED of libc.so.*,
# such as glibc's libc.so.6, as itself, and ignores the GLIBC_* versions of
# the references, so libraries linked against glibc load there as they are.
# MUSL_CHECK is the checker once built; MUSL_NONE says why there is none.
MUSL_CHECK=
MUSL_NONE=
musl_ready() {
  [ -n "$MUSL_CHECK" ] && return 0
  [ -n "$MUSL_NONE" ] && return 1
  if ! command -v musl-gcc >/dev/null; then
    MUSL_NONE="musl-gcc is not installed (package musl-tools)"
  elif [ ! -e /lib/ld-musl-x86_64.so.1 ]; then
    MUSL_NONE="musl's loader /lib/ld-musl-x86_64.so.1 is not installed"
  elif ! musl-gcc -O1 -o "$WORK/loadcheck.musl" "$SUPPORT/loadcheck.c" >"$WORK/musl.log" 2>&1; then
    MUSL_NONE="musl-gcc cannot build a program ($(head -1 "$WORK/musl.log"))"
  elif [ "$(readelf -lW "$WORK/loadcheck.musl" | sed -n 's/.*interpreter: \(.*\)]/\1/p')" != /lib/ld-musl-x86_64.so.1 ]; then
    MUSL_NONE="musl-gcc's programs are not run by /lib/ld-musl-x86_64.so.1"
  else
    MUSL_CHECK=$WORK/loadcheck.musl
    return 0
  fi
  echo "SKIP musl's loader: $MUSL_NONE"
  return 1
}

# check_loads TC LIB MANIFEST: the library loads and every manifest line
# holds, as it is and with DT_GNU_HASH (on MIPS DT_MIPS_XHASH) removed from
# a copy; an x86-64 library also under musl's loader.
check_loads() {
  local tc=$1 lib=$2 man=$3 run checker checkers
  run=$(tc_run "$tc")
  checkers=("$run $WORK/loadcheck.$tc")
  if [ "$(tc_arch "$tc")" = x86_64 ] && musl_ready; then checkers+=("$MUSL_CHECK"); fi
  cp "$lib" "$lib.nognu"
  "$DROPGNUHASH" "$lib.nognu" >/dev/null
  for checker in "${checkers[@]}"; do
    local by=
    [ "$checker" = "$MUSL_CHECK" ] && by=" by musl's loader"
    # shellcheck disable=SC2086  # a checker may be an emulator command line
    if ! out=$($checker "$(realpath "$lib")" "$man" 2>&1); then
      fail "$lib does not load or resolve$by: $(echo "$out" | head -3)"
      return 1
    fi
    # shellcheck disable=SC2086
    if ! out=$($checker "$(realpath "$lib.nognu")" "$man" 2>&1); then
      fail "$lib without $(gnu_tag "$lib") does not load or resolve$by: $(echo "$out" | head -3)"
      return 1
    fi
  done
  pass
}

# elflint_new BEFORE AFTER: eu-elflint --gnu-ld messages that AFTER has and
# BEFORE had not (section numbers and offsets stripped, as they move).
elflint_new() {
  local before=$1 after=$2
  normalise() { eu-elflint --gnu-ld "$1" 2>&1 | sed -e "s|$1|FILE|g" -e 's/\[ *[0-9]*\]/[N]/g' -e 's/0x[0-9a-f]*/0xN/g' -e 's/[0-9][0-9]*/N/g' | sort -u; }
  comm -13 <(normalise "$before") <(normalise "$after")
}

# has_dyn LIB TAG: whether readelf shows a dynamic entry of TAG (e.g. GNU_HASH).
has_dyn() { readelf -dW "$1" | grep -q "($2)"; }

# gnu_tag LIB: how readelf names LIB's GNU-style hash table, as dynamic tag
# and section type: MIPS_XHASH on MIPS, where ld.bfd writes that variant
# for --hash-style=gnu, else GNU_HASH.
gnu_tag() {
  if readelf -hW "$1" | grep -q 'Machine: *MIPS'; then echo MIPS_XHASH; else echo GNU_HASH; fi
}

# retired_name LIB: the name tovrin gives that table's section when it
# retires it, written over the linker's name and so no longer than it.
retired_name() {
  if [ "$(gnu_tag "$1")" = MIPS_XHASH ]; then echo .old.x.hash; else echo .old.hash; fi
}

# section_type FILE NAME: the type readelf shows for section NAME.
section_type() {
  readelf -SW "$1" | sed 's/^ *\[ *[0-9]*\] //' | awk -v n="$2" '$1 == n { print $2; exit }'
}

# finish: the summary line, and the exit status.
finish() {
  echo "$CHECKS passed, $FAILURES failed"
  [ "$FAILURES" -eq 0 ]
}

# section_field LIB NAME FIELD: a field of section NAME from readelf -SW, in
# hex (FIELD: addr, off or size).
section_field() {
  readelf -SW "$1" | sed 's/^ *\[ *[0-9]*\] //' | awk -v n="$2" -v f="$3" '
    $1 == n { i = (f == "addr") ? 3 : (f == "off") ? 4 : 5; print $i; exit }'
}

# corrupt_sysv LIB: overwrites every bucket and chain word of .hash with
# junk, keeping nbucket and nchain.
corrupt_sysv() {
  local lib=$1 off size
  off=$((16#$(section_field "$lib" .hash off)))
  size=$((16#$(section_field "$lib" .hash size)))
  head -c $((size - 8)) /dev/urandom | dd of="$lib" bs=1 seek=$((off + 8)) conv=notrunc status=none
}

# placement_of OUT OLD NEW: where the conversion put its tables, from its
# stdout OUT and the file's size before and after: padding (the file did not
# grow), in-segment, new-segment or tail (each of the last two says so).
placement_of() {
  if grep -q '^\*\* No room .*behind the last segment' "$1"; then echo tail
  elif grep -q '^\*\* No room .*in a new segment behind' "$1"; then echo new-segment
  elif [ "$2" = "$3" ]; then echo padding
  else echo in-segment; fi
}
