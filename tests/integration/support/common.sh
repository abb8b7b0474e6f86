# Shared helpers for the integration suites.  Source it with the tool's path
# and a work directory as $1 and $2:
#
#   source "$(dirname "$0")/support/common.sh" "$@"
#
# The toolchains are the rows of tests/integration/toolchains.txt, named
# ARCH-COMPILER-LINKER.  One whose compiler, linker, C library or emulator
# is missing is skipped with a visible line.  ELF facts come from facts()
# below, the one place that reads readelf's output.

set -euo pipefail

TOVRIN=$(realpath "$1")
WORK=$2
SUPPORT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SUITE=$(realpath "$0")
rm -rf "$WORK"
mkdir -p "$WORK"

# --- Counting.  Every check counts once, as passed, failed or skipped, in
# the run in which it ran.  finish prints the three counts and leaves them
# in WORK/checks.txt, and the skipped checks' lines in WORK/skipped.txt, for
# tests/run-all (ctest keeps only the head of a passing test's output).
FAILURES=0
CHECKS=0
SKIPS=0
fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
pass() { CHECKS=$((CHECKS + 1)); }
skip() { echo "SKIP: $*"; echo "$*" >>"$WORK/skipped.txt"; SKIPS=$((SKIPS + 1)); }

# finish: the summary line, and the exit status.
finish() {
  echo "$CHECKS passed, $FAILURES failed, $SKIPS skipped"
  echo "$CHECKS $FAILURES $SKIPS" >"$WORK/checks.txt"
  [ "$FAILURES" -eq 0 ]
}

# --- Toolchains, from the table.
declare -A TC_ARCH TC_RUN TC_LOADERS TC_STRIP TC_PROGRAMS TC_CC
while read -r name arch run loaders strip programs cc; do
  case $name in '' | '#'*) continue ;; esac
  TC_ARCH[$name]=$arch TC_RUN[$name]=$run TC_LOADERS[$name]=$loaders
  TC_STRIP[$name]=$strip TC_PROGRAMS[$name]=$programs TC_CC[$name]=$cc
done <"$SUPPORT/../toolchains.txt"

known_tc() { [ -n "${TC_CC[$1]:-}" ] || { echo "unknown toolchain $1" >&2; return 1; }; }
tc_arch() { known_tc "$1" && echo "${TC_ARCH[$1]}"; }
tc_cc() { known_tc "$1" && echo "${TC_CC[$1]}"; }
tc_strip() { known_tc "$1" && echo "${TC_STRIP[$1]}"; }
tc_loaders() { known_tc "$1" && echo "${TC_LOADERS[$1]//,/ }"; }

# tc_exe_cc TC: the compiler command line for TC's test programs.
tc_exe_cc() {
  known_tc "$1" || return
  if [ "${TC_PROGRAMS[$1]}" = - ]; then tc_cc "$1"; else tc_cc "${TC_PROGRAMS[$1]}"; fi
}

# How this host runs an i386 program: the probe that the i386 build's
# toolchain file runs too.  RUN_I386 is the prefix ("" natively), I386_HOW
# says which way, and I386_NONE, when set, why none runs at all.
RUN_I386= I386_HOW= I386_NONE=
i386_probe=$(sh "$SUPPORT/../../../cmake/i386-probe.sh" "$WORK/i386-probe")
case $i386_probe in
  native) I386_HOW=natively ;;
  none:*) I386_NONE=${i386_probe#none: } ;;
  *) RUN_I386=$i386_probe I386_HOW="under $i386_probe" ;;
esac

# tc_run TC: the command prefix that runs a program of TC's target here.
tc_run() {
  known_tc "$1" || return
  case ${TC_RUN[$1]} in
    -) echo "" ;;
    i386) echo "$RUN_I386" ;;
    none) echo false ;;
    *) echo "${TC_RUN[$1]%%:*} -L ${TC_RUN[$1]#*:}" ;;
  esac
}

# is_i386 FILE: whether FILE is an i386 ELF file.
is_i386() { [ "$(fact_machine "$1" 2>/dev/null)" = Intel_80386 ]; }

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

# toolchain_missing TC: builds the loader checker for a toolchain into
# $WORK/loadcheck.TC, or says why the toolchain or its emulator is missing
# here (and returns 0).
toolchain_missing() {
  local tc=$1 out="$WORK/loadcheck.$1" run
  [ -e "$out" ] && return 1
  known_tc "$tc" || return 0
  if [ "${TC_RUN[$tc]}" = i386 ] && [ -n "$I386_NONE" ]; then
    echo "i386 programs cannot run here: $I386_NONE"
    return 0
  fi
  if [ "${TC_RUN[$tc]}" = none ]; then
    # Nothing of this target runs here: its libraries are only edited.
    echo 'int f(void) { return 0; }' >"$WORK/tc.$tc.c"
    if ! $(tc_cc "$tc") -shared -fPIC -o "$WORK/tc.$tc.so" "$WORK/tc.$tc.c" >"$WORK/tc.$tc.log" 2>&1; then
      echo "cannot build here ($(head -1 "$WORK/tc.$tc.log"))"
      return 0
    fi
    touch "$out"
    return 1
  fi
  run=$(tc_run "$tc")
  if [ -n "$run" ] && ! command -v "${run%% *}" >/dev/null; then
    echo "${run%% *} is not installed"
    return 0
  fi
  if ! $(tc_exe_cc "$tc") -O1 -o "$out" "$SUPPORT/loadcheck.c" -ldl >"$WORK/tc.$tc.log" 2>&1; then
    echo "cannot build here ($(head -1 "$WORK/tc.$tc.log"))"
    rm -f "$out"
    return 0
  fi
  return 1
}

# toolchain_ready TC: whether the toolchain works here; when it does not,
# that is one skipped check.
toolchain_ready() {
  local why
  why=$(toolchain_missing "$1") || return 0
  skip "toolchain $1: $why"
  return 1
}

# --- ELF facts.  facts FILE prints what readelf -hlSdW says of FILE, one
# fact a line, numbers as readelf gives them (hex with 0x, or decimal):
#   class 32|64
#   machine NAME                 (readelf's name, spaces as _)
#   entry ADDR | phoff N | phentsize N | shoff N | shentsize N | shnum N
#   phdr I TYPE OFFSET VADDR FILESZ MEMSZ ALIGN FLAGS
#   section I NAME TYPE ADDR OFFSET SIZE
#   dyn I TAG VALUE              (VALUE "-" when readelf prints words)
# A suite may keep the facts of a file that does not change: FACTS_FILE and
# FACTS_KEPT (the facts of it); and for a while those of a second one, the
# result being judged: keep_facts FILE, until forget_facts.
FACTS_FILE= FACTS_KEPT= FACTS_HELD= FACTS_HELD_KEPT=
keep_facts() { FACTS_HELD_KEPT=$(FACTS_HELD= facts "$1") && FACTS_HELD=$1; }
forget_facts() { FACTS_HELD= FACTS_HELD_KEPT=; }
facts() {
  if [ "$1" = "$FACTS_FILE" ]; then printf '%s\n' "$FACTS_KEPT"; return; fi
  if [ "$1" = "$FACTS_HELD" ]; then printf '%s\n' "$FACTS_HELD_KEPT"; return; fi
  readelf -hlSdW "$1" 2>/dev/null | awk '
    /^ELF Header:/ { mode = "h"; next }
    /^Section Headers:/ { mode = "s"; next }
    /^Program Headers:/ { mode = "p"; n = 0; next }
    /^ Section to Segment mapping:/ { mode = ""; next }
    /^Dynamic section at offset/ { mode = "d"; n = 0; next }
    mode == "h" && /^  Class:/ { print "class", ($2 == "ELF64" ? 64 : 32) }
    mode == "h" && /^  Machine:/ { sub(/^  Machine: */, ""); gsub(/ /, "_"); print "machine", $0 }
    mode == "h" && /^  Entry point address:/ { print "entry", $NF }
    mode == "h" && /^  Start of program headers:/ { print "phoff", $5 }
    mode == "h" && /^  Start of section headers:/ { print "shoff", $5 }
    mode == "h" && /^  Size of program headers:/ { print "phentsize", $5 }
    mode == "h" && /^  Size of section headers:/ { print "shentsize", $5 }
    mode == "h" && /^  Number of section headers:/ { print "shnum", $5 }
    mode == "s" && /^ *\[ *[0-9]+\]/ {
      i = $0; sub(/^ *\[ */, "", i); sub(/\].*/, "", i)
      sub(/^ *\[ *[0-9]+\] /, "")
      if (i > 0) print "section", i, $1, $2, "0x" $3, "0x" $4, "0x" $5
    }
    mode == "p" && $2 ~ /^0x/ {
      flags = ""; for (k = 7; k < NF; k++) flags = flags $k
      print "phdr", n++, $1, $2, $3, $5, $6, $NF, flags
    }
    mode == "d" && $1 ~ /^0x/ && $2 ~ /^\(/ {
      tag = $2; gsub(/[()]/, "", tag)
      print "dyn", n++, tag, ($3 ~ /^(0x)?[0-9]/ ? $3 : "-")
    }'
}

fact_machine() { facts "$1" | awk '$1 == "machine" { print $2; exit }'; }
fact_header() { facts "$1" | awk -v k="$2" '$1 == k { print $2; exit }'; }

# has_dyn LIB TAG: whether LIB has a dynamic entry TAG (e.g. GNU_HASH).
has_dyn() { facts "$1" | awk -v t="$2" '$1 == "dyn" && $3 == t { f = 1 } END { exit !f }'; }

# dyn_value LIB TAG: the value of the first dynamic entry TAG; 0 if none.
dyn_value() { echo $(($(facts "$1" | awk -v t="$2" '$1 == "dyn" && $3 == t { v = $4; exit } END { print v ? v : 0 }'))); }

# dyn_count LIB: the dynamic entries up to the first DT_NULL, with it.
dyn_count() { facts "$1" | awk '$1 == "dyn" { n++ } END { print n }'; }

# section_type FILE NAME: the type of section NAME; empty if there is none.
section_type() { facts "$1" | awk -v n="$2" '$1 == "section" && $3 == n { print $4; exit }'; }

# section_field LIB NAME FIELD: a field of section NAME, in decimal (FIELD:
# index, addr, off or size).
section_field() {
  local v
  v=$(facts "$1" | awk -v n="$2" -v f="$3" '$1 == "section" && $3 == n {
        print (f == "index") ? $2 : (f == "addr") ? $5 : (f == "off") ? $6 : $7; exit }')
  [ -n "$v" ] && echo $((v))
}

# phdr_field FILE TYPE FIELD: a field of the first program header of TYPE, in
# decimal (FIELD: index, off, vaddr, filesz, memsz or align).
phdr_field() {
  local v
  v=$(facts "$1" | awk -v t="$2" -v f="$3" '$1 == "phdr" && $3 == t {
        print (f == "index") ? $2 : (f == "off") ? $4 : (f == "vaddr") ? $5 : (f == "filesz") ? $6 : (f == "memsz") ? $7 : $8; exit }')
  [ -n "$v" ] && echo $((v))
}

# load_segments FILE: "vaddr memsz align" of each PT_LOAD, in decimal.
load_segments() {
  local v m a
  facts "$1" | awk '$1 == "phdr" && $3 == "LOAD" { print $5, $7, $8 }' |
    while read -r v m a; do echo $((v)) $((m)) $((a)); done
}

# shared_pages FILE: the pairs of PT_LOADs whose memory images reach into a
# common page.  Pages are the largest p_align, and at least 4096: a loader
# that maps with pages that large lets one segment's mapping cover the
# other.  This is a witness of its own, beside the tool's verifier.
shared_pages() {
  local -a lo hi segs
  local page=4096 v m a i j
  mapfile -t segs < <(load_segments "$1")
  for i in "${segs[@]}"; do read -r v m a <<<"$i"; ((a > page)) && page=$a; done
  for i in "${segs[@]}"; do
    read -r v m a <<<"$i"
    lo+=($((v / page)))
    hi+=($(((v + m + page - 1) / page)))
  done
  for ((i = 0; i < ${#lo[@]}; i++)); do
    for ((j = i + 1; j < ${#lo[@]}; j++)); do
      if ((lo[i] < hi[j] && lo[j] < hi[i])); then echo "LOAD $i and LOAD $j"; fi
    done
  done
}

# gnu_tag LIB: the dynamic tag and section type of LIB's GNU-style hash
# table: MIPS_XHASH on MIPS, where ld.bfd writes that variant for
# --hash-style=gnu, else GNU_HASH.
gnu_tag() { if [ "$(fact_machine "$1")" = MIPS_R3000 ]; then echo MIPS_XHASH; else echo GNU_HASH; fi; }

# kept_name MODE LIB: the name of the GNU-style table's section once MODE
# (convert or keep) has kept the table in use: the linker's, but for
# --keep-gnu-hash on MIPS's .MIPS.xhash, whose name has no ".hash" tail
# for the new header to share: it is renamed .old.x.hash.
kept_name() {
  if [ "$(gnu_tag "$2")" != MIPS_XHASH ]; then echo .gnu.hash
  elif [ "$1" = keep ]; then echo .old.x.hash
  else echo .MIPS.xhash; fi
}

# patch_word FILE OFFSET WIDTH VALUE: writes VALUE there, little-endian.
patch_word() {
  local bytes="" i
  for ((i = 0; i < $3; i++)); do bytes+=$(printf '\\x%02x' $((($4 >> (8 * i)) & 255))); done
  printf "$bytes" | dd of="$1" bs=1 seek=$(($2)) conv=notrunc status=none
}

# sysv_word LIB: the width of a SysV hash table word in LIB: 8 on 64-bit
# s390, 4 elsewhere.
sysv_word() {
  if [ "$(fact_machine "$1")" = IBM_S/390 ] && [ "$(od -An -tu1 -j4 -N1 "$1" | tr -d ' ')" = 2 ]; then echo 8; else echo 4; fi
}

# read_uint FILE OFFSET WIDTH: the unsigned field there, in FILE's byte
# order (EI_DATA).
read_uint() {
  local order bytes v=0 b
  order=$(od -An -tu1 -j5 -N1 "$1" | tr -d ' ')
  read -r -a bytes < <(od -An -tu1 -v -j "$2" -N "$3" "$1")
  if [ "$order" = 2 ]; then for b in "${bytes[@]}"; do v=$((v * 256 + b)); done
  else for ((b = ${#bytes[@]} - 1; b >= 0; b--)); do v=$((v * 256 + bytes[b])); done; fi
  echo "$v"
}

# corrupt_sysv LIB: overwrites every bucket and chain word of .hash with
# junk, keeping nbucket and nchain.  The junk is the file's own last bytes,
# so that the same input gets the same junk in every run.
corrupt_sysv() {
  local lib=$1 off size w
  off=$(section_field "$lib" .hash off)
  size=$(section_field "$lib" .hash size)
  w=$(sysv_word "$lib")
  tail -c $((size - 2 * w)) "$lib" >"$lib.junk-bytes"
  dd if="$lib.junk-bytes" of="$lib" bs=1 seek=$((off + 2 * w)) conv=notrunc status=none
  rm -f "$lib.junk-bytes"
}

# placement_of OUT OLD NEW: where the conversion put its tables, from its
# stdout OUT and the file's size before and after: unchanged (a SysV table
# that finds every symbol was there already), in-place (one that missed
# some was refilled), padding (the file did not grow), in-segment,
# new-segment or tail (each of the last two says so).
placement_of() {
  if grep -q '^\*\* Nothing to do: the library already has a SysV hash table that finds' "$1"; then echo unchanged
  elif grep -q '^\*\* Find GNU style hash beside a SysV one' "$1"; then echo in-place
  elif grep -q '^\*\* No new segment can be made .*behind the last segment' "$1"; then echo tail
  elif grep -q '^\*\* No room .*in a new segment behind' "$1"; then echo new-segment
  elif [ "$2" = "$3" ]; then echo padding
  else echo in-segment; fi
}

# --- Libraries.
DROPGNUHASH=$WORK/dropgnuhash
gcc -O1 -o "$DROPGNUHASH" "$SUPPORT/dropgnuhash.c"
EXTNUM=$WORK/extnum
gcc -O1 -o "$EXTNUM" "$SUPPORT/extnum.c"
NOSHDRS=$WORK/noshdrs
gcc -O1 -o "$NOSHDRS" "$SUPPORT/noshdrs.c"

# gen_source N SRC MANIFEST: a C file with N exported functions, every one
# returning its own value, and their manifest.  Every fifth name carries
# UTF-8 bytes (set through an asm label, so any compiler takes it).
gen_source() {
  local n=$1 src=$2 man=$3 i name
  for ((i = 0; i < n; i++)); do
    if ((i % 5 == 4)); then
      printf -v name 'caf\xc3\xa9_%d_\xe6\x97\xa5' "$i"
    else
      name="fn_$i"
    fi
    printf 'int f%d(void) __asm__("%s");\n' "$i" "$name" >&3
    printf 'int f%d(void) { return %d; }\n' "$i" $((i * 7 + 3)) >&3
    printf '%s %d\n' "$name" $((i * 7 + 3)) >&4
  done 3>"$src" 4>"$man"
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

# --- The judges.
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
  elif ! readelf -lW "$WORK/loadcheck.musl" | grep -qF '[Requesting program interpreter: /lib/ld-musl-x86_64.so.1]'; then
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
# a copy, under each of the toolchain's loaders.
check_loads() {
  local tc=$1 lib=$2 man=$3 checkers=() checker loader
  for loader in $(tc_loaders "$tc"); do
    case $loader in
      glibc) checkers+=("$(tc_run "$tc") $WORK/loadcheck.$tc") ;;
      musl) if musl_ready; then checkers+=("$MUSL_CHECK"); fi ;;
    esac
  done
  # dlopen searches for a name without a slash.
  [[ $lib == /* ]] || lib=$PWD/$lib
  cp "$lib" "$lib.nognu"
  # A library with no GNU-style table (any converted one) is its own copy
  # without it: loading that too would prove nothing more.
  local nognu=yes
  [[ $("$DROPGNUHASH" "$lib.nognu") == *" removed 0 "* ]] && nognu=no
  for checker in "${checkers[@]}"; do
    local by=
    [ "$checker" = "$MUSL_CHECK" ] && by=" by musl's loader"
    # shellcheck disable=SC2086  # a checker may be an emulator command line
    if ! out=$($checker "$lib" "$man" 2>&1); then
      fail "$lib does not load or resolve$by: $(echo "$out" | head -3)"
      return 1
    fi
    [ $nognu = yes ] || continue
    # shellcheck disable=SC2086
    if ! out=$($checker "$lib.nognu" "$man" 2>&1); then
      fail "$lib without $(gnu_tag "$lib") does not load or resolve$by: $(echo "$out" | head -3)"
      return 1
    fi
  done
  pass
}

# elflint_new BEFORE AFTER: eu-elflint --gnu-ld messages that AFTER has and
# BEFORE had not (section numbers and offsets stripped, as they move).
# BEFORE's are kept beside it, as BEFORE.elflint: it must not change.
elflint_new() {
  local before=$1 after=$2
  normalise() { eu-elflint --gnu-ld "$1" 2>&1 | sed -e "s|$1|FILE|g" -e 's/\[ *[0-9]*\]/[N]/g' -e 's/0x[0-9a-f]*/0xN/g' -e 's/[0-9][0-9]*/N/g' | sort -u; }
  [ -f "$before.elflint" ] || normalise "$before" >"$before.elflint"
  comm -13 "$before.elflint" <(normalise "$after")
}

# The tool under test may itself be an i386 program.
if is_i386 "$TOVRIN"; then
  if ! TOVRIN=$(i386_command "$TOVRIN"); then
    echo "SKIP: the tool under test is an i386 program; $TOVRIN"
    exit 77
  fi
  echo "the tool under test is an i386 program, run ${I386_HOW}"
fi
