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
if readelf -sW "$TOVRIN" 2>/dev/null | grep -q '__asan_init'; then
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
# build sweeps it too: every mode on ELF64 and ELF32, each hash style.
LIBS=(
  "x86_64-gcc-bfd   gnu  yes"
  "x86_64-gcc-bfd   sysv yes"
  "x86_64-gcc-bfd   both no"
  "x86_64-clang-lld gnu  no"
  "x86_64-clang-lld both yes"
  "i386-gcc-bfd     gnu  yes"
  "i386-gcc-bfd     sysv no"
)

# Each library's sweep is thousands of runs of the tool: two at a time, one
# per core, each on its own scratch copy.
sweep_one() {  # TC STYLE: builds the library and sweeps it
  local tc=$1 style=$2 lib=$WORK/lib.$1.$2.so
  build_lib "$tc" 8 "$lib" "-Wl,--hash-style=$style"
  "$SWEEP" "$TOVRIN" "$lib" fn_1 gn_1 "$scratch_dir/copy.$tc.$style.so" \
    >"$WORK/sweep.$tc.$style.log"
  echo $? >"$WORK/sweep.$tc.$style.status"
}
READY=()
for entry in "${LIBS[@]}"; do
  read -r tc style sanitized <<<"$entry"
  [ "$SANITIZED" = no ] || [ "$sanitized" = yes ] || continue
  toolchain_ready "$tc" || continue
  READY+=("$tc $style")
done
for entry in "${READY[@]}"; do
  read -r tc style <<<"$entry"
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n; done
  sweep_one "$tc" "$style" &
done
wait

total_cases=0 total_crashes=0 total_changed=0
for entry in "${READY[@]}"; do
  read -r tc style <<<"$entry"
  if [ "$(cat "$WORK/sweep.$tc.$style.status" 2>/dev/null)" = 0 ]; then
    pass
  else
    fail "$tc --hash-style=$style: findings (first ones below, all in $WORK/sweep.$tc.$style.log)"
    grep -v '^/' "$WORK/sweep.$tc.$style.log" | head -10
  fi
  summary=$(tail -1 "$WORK/sweep.$tc.$style.log")
  echo "$tc --hash-style=$style: ${summary#*: }"
  read -r cases crashes changed < <(sed -E 's/.*cases ([0-9]+) crashes ([0-9]+) .*changed-on-refusal ([0-9]+).*/\1 \2 \3/' <<<"$summary")
  total_cases=$((total_cases + cases))
  total_crashes=$((total_crashes + crashes))
  total_changed=$((total_changed + changed))
done
echo "sweep total: $total_cases cases run, $total_crashes crashes, $total_changed files changed on refusal"
reports=$(find "$WORK" -maxdepth 1 -name 'sanitizer.*' | sort)
if [ -n "$reports" ]; then
  fail "sanitizer reports in $(echo $reports | wc -w) runs; the first one:"
  head -20 "$(echo "$reports" | head -1)"
fi
finish
