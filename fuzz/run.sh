#!/usr/bin/env bash
# Runs every fuzz target: first once over each committed reproducer in
# fuzz/regressions/, then for a bounded time from the seed corpora.
#
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
#
# BUILD_DIR is a build configured with -DTOVRIN_FUZZ=ON.  The fuzzers' own
# output goes to BUILD_DIR/fuzz/run/TARGET.log; one summary line per target
# is printed.  Fails on any finding: a crash, a sanitizer report, a trap on
# a changed refused image, a leak, or an input that runs past the timeout.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
secs=${2:-60}
out=$build/fuzz/run
mkdir -p "$out"

failed=0
for t in list convert rehash rename; do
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
    failed=1
    continue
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
done
exit "$failed"
