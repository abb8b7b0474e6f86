#!/usr/bin/env bash
# Runs every fuzz target: first once over each committed reproducer in
# fuzz/regressions/, then for a bounded time from the seed corpora.
#
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
#
# BUILD_DIR is a build configured with -DTOVRIN_FUZZ=ON.  The fuzzers' own
# output goes to BUILD_DIR/fuzz/run/TARGET.log; one summary line per target
# is printed, in a fixed order.  Fails on any finding: a crash, a sanitizer
# report, a trap on a changed refused image, a leak, or an input that runs
# past the timeout.
#
# A fuzzer is one process on one core: TOVRIN_FUZZ_JOBS of them (2 by
# default) run at a time, each still for SECONDS_PER_TARGET.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
secs=${2:-60}
jobs=${TOVRIN_FUZZ_JOBS:-2}
out=$build/fuzz/run
mkdir -p "$out"

# fuzz_one T: replays the regressions and fuzzes target T; its summary goes
# to $out/T.summary, and its status says whether it found anything.
fuzz_one() {
  local t=$1 bin log corpus failed=0 result execs done_line cov flags regressions
  bin=$build/fuzz/fuzz_$t
  log=$out/$t.log
  corpus=$out/corpus-$t
  mkdir -p "$corpus"
  # libFuzzer flags: stdout of the tool closed, hangs of 10 s are findings.
  flags=(-close_fd_mask=1 -timeout=10 -rss_limit_mb=2048)

  mapfile -t regressions < <(find "$src/regressions" -maxdepth 1 -type f | sort)
  if [ "${#regressions[@]}" -gt 0 ] &&
     ! "$bin" "${flags[@]}" "${regressions[@]}" >"$out/$t.regressions.log" 2>&1; then
    echo "FAIL fuzz_$t: a committed regression fails again; see $out/$t.regressions.log"
    grep -E 'ERROR|SUMMARY|Running' "$out/$t.regressions.log" | tail -5 || true
    return 1
  fi

  if "$bin" "${flags[@]}" -max_total_time="$secs" -dict="$src/elf.dict" \
       -print_final_stats=1 -artifact_prefix="$out/$t-" \
       "$corpus" "$src/corpus" "$build/fuzz/seeds" >"$log" 2>&1; then
    result=ok
  else
    result=FAIL
    failed=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  done_line=$(grep -E "^#[0-9]+" "$log" | tail -1 || true)
  cov=$(sed -E -n 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/cov \1, features \2, corpus \3/p' <<<"$done_line")
  echo "$result fuzz_$t: ${execs:-?} executions in ${secs}s, ${cov:-coverage unknown} (log: $log)"
  if [ "$result" = FAIL ]; then
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$log" | head -8 || true
    grep -E '^ +#[0-9]+ ' "$log" | grep -v -E 'fuzzer::|libc_start|_start ' | head -10 || true
  fi
  return "$failed"
}

targets=(list check convert rehash rename keep_gnu)
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$t" >"$out/$t.summary" 2>&1 &
done
wait
failed=0
for t in "${targets[@]}"; do
  cat "$out/$t.summary"
  grep -q "^ok fuzz_$t:" "$out/$t.summary" && continue
  failed=1
  grep -q "^FAIL fuzz_$t:" "$out/$t.summary" ||
    echo "FAIL fuzz_$t: ended without a summary line; see $out/$t.log"
done
exit "$failed"
