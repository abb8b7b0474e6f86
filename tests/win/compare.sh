#!/usr/bin/env bash
# Runs the Windows build of the tool under Wine beside the native build:
#
#   compare.sh NATIVE_TOOL WIN_BUILD WORK LIBRARY...
#
# Every edit (convert, -r, a rename, --keep-gnu-hash, -n, --check, -l) runs
# once over copies of all the LIBRARY files with each tool, several files
# per run (a Wine start costs half a second); statuses, standard output,
# standard error and every file's bytes must be equal.  Then what only
# Windows has: a name outside ASCII, a path longer than MAX_PATH, a target
# that another Windows program holds open, a read-only target and an output
# directory that does not exist.  The last line is "N passed, N failed";
# the status is 1 when a check failed, 77 when Wine cannot run the tool.
set -uo pipefail
NATIVE=$(realpath "$1") WINBUILD=$(realpath "$2") WORK=$3
shift 3
WINRUN=$(dirname "$(realpath "$0")")/../../cmake/wine-run.sh
EXE=$WINBUILD/tovrin.exe
PASS=0 FAIL=0
pass() { PASS=$((PASS + 1)); }
fail() { FAIL=$((FAIL + 1)); echo "FAIL: $*"; }

rm -rf "$WORK" && mkdir -p "$WORK" && WORK=$(realpath "$WORK") || exit 1
if ! "$WINRUN" "$EXE" --version >"$WORK/version" 2>&1; then
  echo "SKIP: Wine cannot run $EXE: $(head -1 "$WORK/version")"
  exit 77
fi

# Copies of the libraries, under the same names in n/ (native) and w/.
fresh() {
  rm -rf "$WORK/n" "$WORK/w" && mkdir -p "$WORK/n" "$WORK/w"
  local i=0 lib
  for lib in "${LIBS[@]}"; do
    i=$((i + 1))
    cp "$lib" "$WORK/n/lib$i.so" && cp "$lib" "$WORK/w/lib$i.so"
  done
}

# same LABEL: the runs in n/ and w/ gave the same status, output and bytes.
same() {
  local label=$1 f ok=1
  for f in status out err; do
    cmp -s "$WORK/n.$f" "$WORK/w.$f" || {
      ok=
      fail "$label: standard ${f/status/status (exit)} differs:"
      diff "$WORK/n.$f" "$WORK/w.$f" | head -6
    }
  done
  for f in "$WORK"/n/*; do
    cmp -s "$f" "$WORK/w/${f##*/}" || { ok=; fail "$label: ${f##*/} differs"; }
  done
  [ -n "$ok" ] && pass
}

# both LABEL ARGS...: runs each tool in its folder over every file there.
both() {
  local label=$1
  shift
  (cd "$WORK/n" && "$NATIVE" "$@" $(ls) >../n.out 2>../n.err; echo $? >../n.status)
  (cd "$WORK/w" && "$WINRUN" "$EXE" "$@" $(ls) >../w.out 2>../w.err; echo $? >../w.status)
  same "$label"
}

LIBS=()
for lib; do LIBS+=("$(realpath "$lib")"); done
t0=$(date +%s.%N)
for edit in "convert:" "rehash:-r" "rename:-f foo -t bar" "keep-gnu:--keep-gnu-hash" \
            "dry-run:-n" "check:--check" "list:-l"; do
  fresh
  both "${edit%%:*} (${#LIBS[@]} libraries)" ${edit#*:}
done
# A second run over the converted files: each says it has nothing to do.
both "convert again"
echo "-- the edits over ${#LIBS[@]} libraries: $(echo "$(date +%s.%N) - $t0" | bc) s"

# one LABEL WANT_STATUS ARGS...: the Windows tool alone in w/, on one file
# (the last argument) that must stay as it was when the run is refused.
one() {
  local label=$1 want=$2 f=${!#} rc
  shift 2
  cp "$WORK/w/$f" "$WORK/before" 2>/dev/null
  (cd "$WORK/w" && "$WINRUN" "$EXE" "$@" >../w.out 2>../w.err)
  rc=$?
  if [ "$rc" != "$want" ]; then
    fail "$label: status $rc, not $want: $(cat "$WORK/w.err")"
  elif [ "$rc" != 0 ] && ! cmp -s "$WORK/before" "$WORK/w/$f"; then
    fail "$label: refused, and the file changed"
  else
    pass
  fi
}

# The first library, converted by the native build, is what each Windows
# run that converts must make.
LIBS=("${LIBS[0]}")
fresh
(cd "$WORK/n" && "$NATIVE" -q lib1.so)
cp "$WORK/n/lib1.so" "$WORK/want.so"
want=$WORK/want.so

# A name outside ASCII, beside another file so that the lines name both.
name=$'biblioth\xc3\xa8que-\xe2\x9c\x93.so'
for d in n w; do cp "$want" "$WORK/$d/done.so"; mv "$WORK/$d/lib1.so" "$WORK/$d/$name"; done
cp "${LIBS[0]}" "$WORK/n/$name"
cp "${LIBS[0]}" "$WORK/w/$name"
both "a name outside ASCII"
grep -q "$name" "$WORK/w.out" && pass || fail "a name outside ASCII: the output does not name it"
cp "${LIBS[0]}" "$WORK/w/lib1.so"

long=$(printf 'd%.0s' {1..120})
mkdir -p "$WORK/w/$long/$long/$long"
cp "$WORK/w/lib1.so" "$WORK/w/$long/$long/$long/long.so"
one "a path of more than 260 characters" 0 "$long/$long/$long/long.so"
cmp -s "$want" "$WORK/w/$long/$long/$long/long.so" && pass ||
  fail "a long path: not the native result"

# Another Windows program holds the file open: writing it, or reading it
# without sharing its deletion.  The run is refused and says why.
x86_64-w64-mingw32-gcc -O2 -o "$WORK/hold.exe" "$(dirname "$0")/hold.c" || fail "cannot build hold.exe"
for how in write read; do
  rm -f "$WORK/w/lib1.so."*
  (cd "$WORK/w" && exec "$WINRUN" "$WORK/hold.exe" lib1.so "$how") &
  holder=$!
  for i in $(seq 100); do [ -e "$WORK/w/lib1.so.held" ] && break; sleep 0.1; done
  one "a file another program holds open ($how)" 1 lib1.so
  grep -q "^tovrin: lib1.so: another program has it open; close it and try again$" "$WORK/w.err" &&
    pass || fail "held open ($how): the message is: $(cat "$WORK/w.err")"
  touch "$WORK/w/lib1.so.release"
  wait "$holder"
done
rm -f "$WORK/w/lib1.so."*

# The read-only attribute is the owner's word that the file must not change.
chmod a-w "$WORK/w/lib1.so"
one "a read-only target" 1 lib1.so
grep -q "^tovrin: lib1.so: is read-only: it can be neither replaced nor written$" "$WORK/w.err" &&
  pass || fail "a read-only target: the message is: $(cat "$WORK/w.err")"
chmod u+w "$WORK/w/lib1.so"

# -o into a folder that does not exist: the native build's message.
(cd "$WORK/n" && cp "${LIBS[0]}" fresh.so && "$NATIVE" -o missing/out.so fresh.so >../n.out 2>../n.err;
 echo $? >../n.status)
cp "${LIBS[0]}" "$WORK/w/fresh.so"
(cd "$WORK/w" && "$WINRUN" "$EXE" -o missing/out.so fresh.so >../w.out 2>../w.err; echo $? >../w.status)
for f in status out err; do
  cmp -s "$WORK/n.$f" "$WORK/w.$f" && pass || fail "-o into a missing folder: $f differs"
done
# -o into a folder that does: the native result, and the input unchanged.
one "-o beside" 0 -o out.so fresh.so
cmp -s "$want" "$WORK/w/out.so" && cmp -s "${LIBS[0]}" "$WORK/w/fresh.so" && pass ||
  fail "-o: not the native result, or the input changed"
ls -A "$WORK/w" | grep -q '\.tovrin-' && fail "a temporary file was left behind"

echo "$PASS passed, $FAIL failed"
[ "$FAIL" -eq 0 ]
