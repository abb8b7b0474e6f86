#!/usr/bin/env bash
# Corruption sweep: real libraries truncated at every header, table, section
# and segment boundary (and a stride through the rest), and with single bytes
# inverted in the ELF header, the program and section headers, .dynamic,
# .dynsym and .gnu.hash; every copy run in every mode (none, -l, -r, -f/-t).
# No run may die by a signal or hang, every status is 0, 1 or 2, and a
# non-zero status leaves the copy byte for byte as it was.
#
# Against a build with AddressSanitizer and UBSan, a finding aborts the run
# (a crash to the sweep), where it would otherwise exit with status 1 and
# look like a clean refusal; the reports are kept in WORK/sanitizer.PID.
# Such a build runs several times slower, and sweeps the libraries marked
# for it below.  Leak checking at exit would double that again; the fuzz
# targets check every mode for leaks.
source "$(dirname "$0")/support/common.sh" "$@"

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}abort_on_error=1:detect_leaks=0:log_path=$WORK/sanitizer"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$WORK/sanitizer"
SANITIZED=no
if readelf -sW "$TOVRIN" 2>/dev/null | grep '__asan_init' >/dev/null; then
  SANITIZED=yes
  echo "the tool is built with AddressSanitizer: its findings abort; only the libraries marked for it are swept"
fi

SWEEP=$WORK/sweep
gcc -O1 -o "$SWEEP" "$SUPPORT/sweep.c"

# The copies are rewritten thousands of times: on tmpfs when there is one.
scratch_dir=$WORK
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_dir=$(mktemp -d -p /dev/shm tovrin-sweep.XXXXXX)
trap '[ "$scratch_dir" = "$WORK" ] || rm -rf "$scratch_dir"' EXIT

# TOOLCHAIN HASH-STYLE SANITIZED: the last column says whether a sanitized
# build sweeps it too: ELF64 and ELF32 inputs on which every mode converts.
# When TOVRIN_SWEEP_SANITIZED is set (tests/run-all sets it when it sweeps
# with its sanitized build too), the two builds share the marked libraries:
# the sanitized one sweeps shard 0 of each, the other build shard 1, so that
# every copy still runs once in the run.
LIBS=(
  "x86_64-gcc-bfd   gnu  yes"
  "x86_64-gcc-bfd   sysv no"
  "x86_64-gcc-bfd   both no"
  "x86_64-clang-lld gnu  no"
  "x86_64-clang-lld both no"
  "i386-gcc-bfd     gnu  no"
  "i386-gcc-bfd     sysv no"
)

# Each library's sweep is thousands of runs of the tool, in shards (every
# Nth copy each): two shards at a time, one per core, each on its own
# scratch copy.  READY holds "TOOLCHAIN STYLE N K..." for the shards K of N
# that this build sweeps.
READY=()
for entry in "${LIBS[@]}"; do
  read -r tc style sanitized <<<"$entry"
  [ "$SANITIZED" = no ] || [ "$sanitized" = yes ] || continue
  toolchain_ready "$tc" || continue
  build_lib "$tc" 8 "$WORK/lib.$tc.$style.so" "-Wl,--hash-style=$style"
  if [ "$sanitized" = yes ] && [ -n "${TOVRIN_SWEEP_SANITIZED:-}" ]; then
    if [ "$SANITIZED" = yes ]; then READY+=("$tc $style 4 0 2"); else READY+=("$tc $style 4 1 3"); fi
    echo "$tc --hash-style=$style: shared with the $([ "$SANITIZED" = yes ] && echo other || echo sanitized) build, which sweeps the other shards"
  else
    READY+=("$tc $style 2 0 1")
  fi
done
sweep_shard() {  # TC STYLE K N: sweeps shard K of N of the library
  local tc=$1 style=$2 k=$3 n=$4 log=$WORK/sweep.$1.$2.$3
  "$SWEEP" "$TOVRIN" "$WORK/lib.$tc.$style.so" fn_1 gn_1 "$scratch_dir/copy.$tc.$style.$k.so" \
    "$k/$n" >"$log.log"
  echo $? >"$log.status"
}
for entry in "${READY[@]}"; do
  read -r tc style n shards <<<"$entry"
  for k in $shards; do
    while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n; done
    sweep_shard "$tc" "$style" "$k" "$n" &
  done
done
wait

total_cases=0 total_crashes=0 total_changed=0
for entry in "${READY[@]}"; do
  read -r tc style n shards <<<"$entry"
  for k in $shards; do
    log=$WORK/sweep.$tc.$style.$k.log
    if [ "$(cat "$WORK/sweep.$tc.$style.$k.status" 2>/dev/null)" = 0 ]; then
      pass
    else
      fail "$tc --hash-style=$style, shard $k/$n: findings (first ones below, all in $log)"
      grep -v '^/' "$log" | head -10
    fi
    summary=$(tail -1 "$log")
    echo "$tc --hash-style=$style, shard $k/$n: ${summary#*: }"
    read -r cases crashes changed < <(sed -E 's/.*cases ([0-9]+) crashes ([0-9]+) .*changed-on-refusal ([0-9]+).*/\1 \2 \3/' <<<"$summary")
    total_cases=$((total_cases + ${cases:-0}))
    total_crashes=$((total_crashes + ${crashes:-0}))
    total_changed=$((total_changed + ${changed:-0}))
  done
done
echo "sweep total: $total_cases cases run, $total_crashes crashes, $total_changed files changed on refusal"
reports=$(find "$WORK" -maxdepth 1 -name 'sanitizer.*' | sort)
if [ -n "$reports" ]; then
  fail "sanitizer reports in $(echo $reports | wc -w) runs; the first one:"
  head -20 "$(echo "$reports" | head -1)"
fi
finish
