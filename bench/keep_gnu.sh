#!/usr/bin/env bash
# Symbol lookup cost of converted libraries: what glibc's loader spends on
# relocation when the libraries a program loads have only a SysV table (a
# default run), both tables (--keep-gnu-hash) or their original GNU table.
#
# Run by hand (ctest and tests/run-all never run it):
#
#   bash bench/keep_gnu.sh TOVRIN [WORKDIR]
#
# Programs: clang --version (LLVM 14's, when installed) and a small C program
# linked against the larger GNU-only libraries found here (libz3, ICU,
# libxml2, Boost regex, libstdc++).  For each program, every library it
# loads that has a GNU table and no SysV one is copied into a directory per
# variant and converted there (or left as it is, for the original), and the
# program runs with LD_LIBRARY_PATH set to that directory and LD_BIND_NOW=1,
# so that every symbol is looked up at startup:
#   - LD_DEBUG=statistics: the loader's "time needed for relocation", in
#     cycles, the median of RUNS runs (default 21);
#   - valgrind --tool=callgrind (when installed, CALLGRIND=0 skips it): the
#     instructions executed in ld.so's _dl_relocate_object and what it
#     calls (symbol lookup among it).  Valgrind needs ld.so's symbols for
#     that name (libc6-dbg, or debuginfod); without them the column is 0.
#     Instruction counts do not vary from run to run; one run each.
# Output: a markdown table with the ratios to the original.
set -euo pipefail

TOVRIN=$(realpath "$1")
WORK=${2:-/tmp/tovrin-keep-gnu}
RUNS=${RUNS:-21}
CALLGRIND=${CALLGRIND:-1}
command -v valgrind >/dev/null || CALLGRIND=0
rm -rf "$WORK"
mkdir -p "$WORK"
LIBDIR=/lib/x86_64-linux-gnu

# gnu_only LIB: whether LIB names DT_GNU_HASH and no DT_HASH.
gnu_only() {
  local d
  d=$(readelf -dW "$1" 2>/dev/null)
  grep -q '(GNU_HASH)' <<<"$d" && ! grep -q '(HASH)' <<<"$d"
}

# Programs: NAME COMMAND...
PROGRAMS=()
if [ -x /usr/lib/llvm-14/bin/clang ]; then
  PROGRAMS+=("clang-version /usr/lib/llvm-14/bin/clang --version")
fi
libs=()
for l in libz3.so.4 libicuuc.so.72 libxml2.so.2 libboost_regex.so.1.74.0 libstdc++.so.6; do
  [ -e "$LIBDIR/$l" ] && libs+=("$LIBDIR/$l")
done
if [ ${#libs[@]} -gt 0 ]; then
  printf 'int main(void) { return 0; }\n' >"$WORK/small.c"
  gcc -O1 -o "$WORK/small" "$WORK/small.c" -Wl,--no-as-needed "${libs[@]}"
  PROGRAMS+=("small-$(IFS=,; basename -a "${libs[@]}" | sed 's/\.so.*//' | paste -sd, -) $WORK/small")
fi
[ ${#PROGRAMS[@]} -gt 0 ] || { echo "SKIP: no program to measure"; exit 77; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# reloc_cycles NAME CMD...: RUNS runs of each variant, taken in turn so
# that a change in the machine's load falls on all of them; the relocation
# times go to WORK/NAME.VARIANT.cycles.
reloc_cycles() {
  local name=$1 i v
  shift
  for ((i = 0; i < RUNS; i++)); do
    for v in orig sysv keep; do
      LD_LIBRARY_PATH=$WORK/$name.$v LD_BIND_NOW=1 LD_DEBUG=statistics "$@" 2>&1 >/dev/null |
        awk '/time needed for relocation:/ { print $(NF-2); exit }' >>"$WORK/$name.$v.cycles"
    done
  done
}

# reloc_instructions DIR CMD...: instructions executed in relocation.
reloc_instructions() {
  local dir=$1 out=$WORK/cg.$RANDOM
  shift
  LD_LIBRARY_PATH=$dir LD_BIND_NOW=1 valgrind --tool=callgrind \
    --toggle-collect=_dl_relocate_object --callgrind-out-file="$out" "$@" >/dev/null 2>&1
  callgrind_annotate "$out" 2>/dev/null |
    awk '/PROGRAM TOTALS/ { gsub(",", "", $1); n = $1 } END { print n + 0 }'
  rm -f "$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }

echo "| program | variant | converted libraries | relocation cycles (median of $RUNS) | × original | relocation instructions | × original |"
echo "|---|---|---|---|---|---|---|"
for entry in "${PROGRAMS[@]}"; do
  read -r name cmd <<<"$entry"
  # shellcheck disable=SC2206  # cmd is a list of words
  argv=($cmd)
  converted=0
  for v in orig sysv keep; do mkdir -p "$WORK/$name.$v"; done
  for lib in $(ldd "${argv[0]}" | awk '/=> \// { print $3 }'); do
    gnu_only "$lib" || continue
    converted=$((converted + 1))
    for v in orig sysv keep; do cp "$lib" "$WORK/$name.$v/"; done
    "$TOVRIN" -q "$WORK/$name.sysv/$(basename "$lib")"
    "$TOVRIN" -q --keep-gnu-hash "$WORK/$name.keep/$(basename "$lib")"
  done
  declare -A cyc ins
  reloc_cycles "$name" "${argv[@]}"
  for v in orig sysv keep; do
    cyc[$v]=$(median <"$WORK/$name.$v.cycles")
    ins[$v]=0
    [ "$CALLGRIND" = 1 ] && ins[$v]=$(reloc_instructions "$WORK/$name.$v" "${argv[@]}")
  done
  for v in orig sysv keep; do
    echo "| $name | $v | $converted | ${cyc[$v]} | $(ratio "${cyc[$v]}" "${cyc[orig]}") | ${ins[$v]} | $(ratio "${ins[$v]}" "${ins[orig]}") |"
  done
done
rm -rf "$WORK"
