#!/usr/bin/env bash
# Runs ended at any instant, and runs at once, with nothing lost:
#   - SIGKILL at a random instant of each of 100 edits (conversions that
#     grow the library, and renames): the file is its original or the whole
#     result, byte for byte the result of an undisturbed run, and nothing is
#     beside it but at most one hidden new file of a killed run
#     (".NAME.tovrin-XXXXXX"), which the next edit of the file removes;
#   - two renames of one file at once (fn_1 to gn_1 and fn_2 to gn_2), 20
#     times: both end with status 0 and the file holds both, as two runs one
#     after the other leave it.
# SIGKILL cannot be caught: it leaves what a crash leaves.  With O_TMPFILE
# (the Linux file layer) a killed run leaves no name at all; the POSIX file
# layer's new file has one from its start.
source "$(dirname "$0")/support/common.sh" "$@"

if ! toolchain_ready x86_64-gcc-bfd; then
  echo "SKIP: the edits here are of an x86-64 library built by gcc with GNU ld"
  exit 77
fi

FIX=$WORK/fixtures
mkdir -p "$FIX"
ORIG=$FIX/many.so
build_lib x86_64-gcc-bfd 300 "$ORIG" -Wl,--hash-style=gnu
"$TOVRIN" -q -o "$FIX/convert.so" "$ORIG"
"$TOVRIN" -q -f fn_1 -t gn_1 -o "$FIX/rename.so" "$ORIG"
"$TOVRIN" -q -f fn_2 -t gn_2 -o "$FIX/both.so" "$FIX/rename.so"
cmp -s "$ORIG" "$FIX/convert.so" && { echo "FAIL: the conversion changed nothing"; exit 1; }

# A wait of a given fraction of a second without a process per wait: read
# from a FIFO that no one writes.
mkfifo "$WORK/never"
exec 9<>"$WORK/never"

# The time of an undisturbed run, in microseconds: the kills fall within
# one and a half of it.
D=$WORK/killed
mkdir -p "$D"
start=$(date +%s%N)
for i in 1 2 3 4 5; do
  cp "$ORIG" "$D/lib.so"
  "$TOVRIN" -q "$D/lib.so"
done
span=$((($(date +%s%N) - start) / 5000))
echo "an undisturbed conversion takes ${span} us here"

killed=0 finished=0 left=0 most=0
for ((i = 0; i < 100; i++)); do
  args=() ref=$FIX/convert.so
  if ((i % 2)); then args=(-f fn_1 -t gn_1) ref=$FIX/rename.so; fi
  cp "$ORIG" "$D/new" && mv -f "$D/new" "$D/lib.so"
  delay=$((RANDOM * RANDOM % (span * 3 / 2 + 1)))
  "$TOVRIN" -q "${args[@]}" "$D/lib.so" 2>"$WORK/kill.err" &
  pid=$!
  printf -v t '0.%06d' "$delay"
  read -r -t "$t" -u 9 || true
  kill -KILL "$pid" 2>/dev/null || true
  rc=0
  wait "$pid" 2>/dev/null || rc=$?
  case $rc in
    0) finished=$((finished + 1)) ;;
    137) killed=$((killed + 1)) ;;
    *) fail "run $i ${args[*]}: status $rc: $(head -1 "$WORK/kill.err")" ;;
  esac
  if cmp -s "$D/lib.so" "$ORIG" || cmp -s "$D/lib.so" "$ref"; then pass; else
    fail "run $i ${args[*]} killed after ${delay} us: the file is neither the original nor the result"
  fi
  temps=0
  for f in "$D"/.[!.]* "$D"/*; do
    [ -e "$f" ] || continue
    case ${f##*/} in
      lib.so) ;;
      .lib.so.tovrin-??????) temps=$((temps + 1)) ;;
      *) fail "run $i: ${f##*/} is left beside the file" ;;
    esac
  done
  ((temps > most)) && most=$temps
  ((temps)) && left=$((left + 1))
done
if ((most <= 1)); then pass; else
  fail "$most hidden new files at once: a later run did not remove a killed run's"
fi
# One more edit to its end removes what the last kill left.
cp "$ORIG" "$D/new" && mv -f "$D/new" "$D/lib.so"
"$TOVRIN" -q "$D/lib.so"
extra=$(find "$D" -mindepth 1 ! -name lib.so | head -3)
if [ -z "$extra" ]; then pass; else fail "left after a run to its end: $extra"; fi
echo "100 runs killed at random: $killed killed, $finished finished first; $left left a hidden new file, at most $most at once"

# Two renames of the same file at once: the second waits for the first's
# lock and renames in its result.
for ((i = 0; i < 20; i++)); do
  cp "$ORIG" "$D/two.so"
  "$TOVRIN" -q -f fn_1 -t gn_1 "$D/two.so" 2>"$WORK/two1.err" &
  p1=$!
  "$TOVRIN" -q -f fn_2 -t gn_2 "$D/two.so" 2>"$WORK/two2.err" &
  p2=$!
  r1=0 r2=0
  wait "$p1" || r1=$?
  wait "$p2" || r2=$?
  if [ "$r1$r2" = 00 ]; then pass; else
    fail "two renames at once, try $i: statuses $r1 and $r2: $(cat "$WORK/two1.err" "$WORK/two2.err" | head -2)"
  fi
  if cmp -s "$D/two.so" "$FIX/both.so"; then pass; else
    fail "two renames at once, try $i: the file does not hold both"
  fi
done
{ sed -e 's/^fn_1 /gn_1 /' -e 's/^fn_2 /gn_2 /' "$ORIG.manifest"; printf '! fn_1\n! fn_2\n'; } >"$FIX/both.manifest"
check_loads x86_64-gcc-bfd "$D/two.so" "$FIX/both.manifest"
finish
