#!/usr/bin/env bash
# Editing a library that is in use, and what an interrupted or refused edit
# leaves behind.  Each edit builds its result in a new file and renames it
# over the target, so:
#   - in use: a process that dlopen()ed the library keeps calling into it,
#     through its resolved pointers and through dlsym, while the library is
#     converted, rebuilt with -r and has a function renamed, with the table
#     in the file padding and in a new PT_LOAD (lld's library, one whose
#     program headers move there, and one with a PT_NULL to take); the
#     edited file loads and resolves in a fresh process;
#   - killed: SIGKILL at random instants during the edit of a large file
#     leaves the target byte for byte the original or the whole result, and
#     no temporary file beside it;
#   - metadata: mode, owner, extended attributes and file capabilities are
#     kept; a symbolic link keeps pointing at the replaced file; a file with
#     two hard links, or in a directory where no file can be created, is
#     edited in place with a warning; a full file system changes nothing;
#   - -o: the input stays, the output loads, a refusal writes no output; -l
#     reads a file it may not write, and refuses -o.
# One summary line per group; the whole-suite skip (77) is for a machine
# without an x86-64 gcc and GNU ld.
source "$(dirname "$0")/support/common.sh" "$@"

SKIPS=0
skip() { echo "SKIP: $*"; SKIPS=$((SKIPS + 1)); }

# Whatever outlives a failed check is undone on exit: the loaded processes,
# immutable directories (rm -rf of WORK would fail on the next run) and mounts.
PIDS=()
IMMUTABLE=()
MOUNTS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${IMMUTABLE[@]}"; do chattr -i "$p" 2>/dev/null || true; done
  for p in "${MOUNTS[@]}"; do umount "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

if ! toolchain_ready x86_64-gcc-bfd; then
  echo "SKIP: every case here loads x86-64 libraries built by gcc with GNU ld"
  exit 77
fi
LOADER=x86_64-gcc-bfd  # check_loads runs $WORK/loadcheck.$LOADER on any x86-64 library
INUSE=$WORK/inuse
gcc -O1 -o "$INUSE" "$SUPPORT/inuse.c" -ldl
SAMEAS=$WORK/sameas
gcc -O2 -o "$SAMEAS" "$SUPPORT/sameas.c"
HAVE_LLD=0
toolchain_ready x86_64-clang-lld && HAVE_LLD=1

# gen_lib CC N OUT: a GNU-hash-only library whose fI returns I (I = 1..N),
# with 20,000 bytes of bss that bss_probe checks; its manifest is
# OUT.manifest, and OUT.renamed is the one for after f1 is renamed g1.
gen_lib() {
  local cc=$1 n=$2 out=$3 i
  {
    for ((i = 1; i <= n; i++)); do echo "int f$i(void) { return $i; }"; done
    echo 'unsigned char bss_area[20000];'
    echo 'int bss_probe(void) {'
    echo '  unsigned char any = 0;'
    echo '  for (unsigned i = 0; i < sizeof bss_area; i++) any |= bss_area[i];'
    echo '  return 4242 + any;'
    echo '}'
  } >"$out.c"
  $cc -shared -fPIC -O1 -Wl,--hash-style=gnu -o "$out" "$out.c"
  {
    for ((i = 1; i <= n; i++)); do echo "f$i $i"; done
    echo "bss_probe 4242"
  } >"$out.manifest"
  { echo "g1 1"; echo "! f1"; sed 1d "$out.manifest"; } >"$out.renamed"
}

# placement OUT OLD NEW: where the tool's stdout OUT and the size change say
# the conversion put its tables.
placement() {
  case $(placement_of "$@") in
    tail) echo Tail ;;
    new-segment) echo NewSegment ;;
    padding) echo Padding ;;
    *) echo Segment ;;
  esac
}

# only_files DIR NAME...: the names in DIR other than NAME... (a temporary
# file left behind shows up here), and other than the copies that
# check_loads makes beside what it checks (NAME.nognu).
only_files() {
  local dir=$1
  shift
  diff <(printf '%s\n' "$@" | sort) <(ls -A "$dir" | grep -v '\.nognu$' | sort) | sed -n 's/^> //p' | tr '\n' ' ' || true
}

# patch_pt_null LIB TYPE: turns the first program header of TYPE into
# PT_NULL, the free slot a new PT_LOAD may take.
patch_pt_null() {
  local idx
  idx=$(phdr_field "$1" "$2" index) || return 1
  patch_word "$1" $(($(fact_header "$1" phoff) + idx * 56)) 4 0
}

# --- Fixtures, built once.
FIX=$WORK/fixtures
mkdir -p "$FIX"
SMALL_BFD=$FIX/small.bfd.so
gen_lib "$(tc_cc x86_64-gcc-bfd)" 8 "$SMALL_BFD"
SMALL_LLD=
if [ "$HAVE_LLD" = 1 ]; then
  SMALL_LLD=$FIX/small.lld.so
  gen_lib "$(tc_cc x86_64-clang-lld)" 8 "$SMALL_LLD"
fi
# Too many symbols for the padding behind .dynstr, so the table goes into a
# new PT_LOAD, and the program header table with it unless a header slot is
# free.
MANY=$FIX/many.so
MANY_N=1000
gen_lib "$(tc_cc x86_64-gcc-bfd)" "$MANY_N" "$MANY"
MANY_NULL=$FIX/many.null.so
MANY_NULL_WHY="it has no PT_NOTE header"
cp "$MANY" "$MANY_NULL"
cp "$MANY.manifest" "$MANY_NULL.manifest"
cp "$MANY.renamed" "$MANY_NULL.renamed"
# PT_NOTE rather than PT_GNU_STACK: without the latter glibc would want an
# executable stack for the library.
if ! patch_pt_null "$MANY_NULL" NOTE; then
  MANY_NULL=
elif ! "$WORK/loadcheck.$LOADER" "$MANY_NULL" "$MANY_NULL.manifest" >"$FIX/null.check" 2>&1; then
  MANY_NULL_WHY="$(head -1 "$FIX/null.check")"
  MANY_NULL=
fi

echo "fixtures built in ${SECONDS}s"

# ============================================================================
# In use: a process calls into the library while it is edited.
# ============================================================================
INUSE_FAILS=$FAILURES
INUSE_DONE=()

# in_use_edit DIR PID STEP ARGS...: one tool run on DIR/lib.so, which PID
# has loaded.  The run succeeds with nothing on stderr, the file is a new
# inode (the mapped one is left alone), and PID lives on.  Prints the
# placement for the default run.
in_use_edit() {
  local dir=$1 pid=$2 step=$3 lib=$1/lib.so ino old rc=0
  shift 3
  ino=$(stat -c %i "$lib")
  old=$(stat -c %s "$lib")
  "$TOVRIN" "$@" "$lib" >"$dir/$step.out" 2>"$dir/$step.err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAIL status $rc: $(head -1 "$dir/$step.err")"
  elif [ -s "$dir/$step.err" ]; then
    echo "FAIL stderr: $(head -1 "$dir/$step.err")"
  elif [ "$(stat -c %i "$lib")" = "$ino" ]; then
    echo "FAIL the file kept its inode: it was written under the process"
  elif ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL the process died"
  else
    placement "$dir/$step.out" "$old" "$(stat -c %s "$lib")"
  fi
}

# in_use LABEL LIB N EXPECTED: the default run, -r, and -f f1 -t g1 on a
# copy of LIB while a process calls f1..fN; the conversion must choose the
# placement EXPECTED.
in_use() {
  local label=$1 src=$2 n=$3 expected=$4 dir=$WORK/inuse.$1 pid got step rc ok=1 i
  mkdir -p "$dir"
  cp "$src" "$dir/lib.so"
  "$INUSE" "$dir/lib.so" "$n" "$dir/ready" >"$dir/inuse.out" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  for ((i = 0; i < 600; i++)); do
    [ -e "$dir/ready" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -e "$dir/ready" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    fail "in use $label: the process did not start calling: $(head -2 "$dir/inuse.out")"
    return
  fi
  for step in convert rehash rename; do
    case $step in
      convert) got=$(in_use_edit "$dir" "$pid" $step) ;;
      rehash) got=$(in_use_edit "$dir" "$pid" $step -r) ;;
      rename) got=$(in_use_edit "$dir" "$pid" $step -f f1 -t g1) ;;
    esac
    if [[ $got == FAIL* ]]; then
      fail "in use $label: $step: ${got#FAIL }"
      ok=0
      break
    fi
    if [ "$step" = convert ] && [ "$got" != "$expected" ]; then
      fail "in use $label: the conversion chose $got, not $expected ($(grep '^\*\* No room' "$dir/$step.out" || true))"
      ok=0
    fi
    # A fresh process loads the edited file and finds every symbol.
    if [ "$step" = rename ]; then
      check_loads "$LOADER" "$dir/lib.so" "$src.renamed" || ok=0
    else
      check_loads "$LOADER" "$dir/lib.so" "$src.manifest" || ok=0
    fi
    # Let the process call into the library between the edits.
    sleep 0.2
  done
  kill -TERM "$pid" 2>/dev/null || true
  rc=0
  wait "$pid" || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "in use $label: the process exited with status $rc$( ((rc > 128)) && echo " (signal $((rc - 128)))"): $(head -2 "$dir/inuse.out")"
    return
  fi
  if ! grep -q ' calls ' "$dir/inuse.out"; then
    fail "in use $label: the process said: $(head -2 "$dir/inuse.out")"
    return
  fi
  pass
  echo "in use $label ($expected): $(cat "$dir/inuse.out")"
  if [ "$ok" = 1 ]; then INUSE_DONE+=("$expected"); fi
}

in_use padding "$SMALL_BFD" 8 Padding
if [ -n "$SMALL_LLD" ]; then
  in_use lld-new-segment "$SMALL_LLD" 8 NewSegment
else
  skip "in use, lld's library: no x86-64 clang with lld to build a library without padding"
fi
in_use new-segment-headers-moved "$MANY" "$MANY_N" NewSegment
if [ -n "$MANY_NULL" ]; then
  in_use new-segment-pt-null "$MANY_NULL" "$MANY_N" NewSegment
else
  skip "in use, NewSegment placement: the library with PT_NOTE made PT_NULL does not load: $MANY_NULL_WHY"
fi
echo "SUMMARY in use: placements exercised: ${INUSE_DONE[*]:-none}; $((FAILURES - INUSE_FAILS)) failures; ${SECONDS}s so far"

# ============================================================================
# Killed: SIGKILL at random instants while a large library is edited.
# ============================================================================
KILL_FAILS=$FAILURES
KILLS=50
KD=$WORK/kill
mkdir -p "$KD/target"
# A small real library with 128 MiB that is never loaded behind it, so that
# the copy into the new file takes a while.  lld's layout makes the
# conversion open a gap, so the blob also moves.
base=${SMALL_LLD:-$SMALL_BFD}
head -c $((128 << 20)) /dev/urandom >"$KD/blob"
objcopy --add-section .blob="$KD/blob" --set-section-flags .blob=noload,readonly "$base" "$KD/big.orig"
rm "$KD/blob"
if ! "$TOVRIN" -o "$KD/big.result" "$KD/big.orig" >/dev/null 2>"$KD/result.err"; then
  fail "killed: the large library does not convert: $(head -1 "$KD/result.err")"
else
  target=$KD/target/big.so
  # The run's length: the shorter of two, as other work on the machine
  # only ever makes one longer.
  run_ms=
  for _ in 1 2; do
    cp "$KD/big.orig" "$target"
    start=${EPOCHREALTIME/./}
    "$TOVRIN" "$target" >/dev/null 2>&1 || true
    ms=$(((${EPOCHREALTIME/./} - start) / 1000))
    if [ -z "$run_ms" ] || [ "$ms" -lt "$run_ms" ]; then run_ms=$ms; fi
    if [ "$("$SAMEAS" "$target" "$KD/big.result")" != "$KD/big.result" ]; then
      fail "killed: a full run does not give the same file as -o"
    fi
  done
  # Delays from 0 to 1.2 times the run, one at random in each of KILLS
  # equal slices.
  span=$((run_ms * 6 / 5 + 1))
  original=0 result=0 finished=0 torn=0 window=0 left=0
  state=result
  for ((i = 0; i < KILLS; i++)); do
    if [ "$state" = result ]; then cp "$KD/big.orig" "$target"; fi
    lo=$((i * span / KILLS))
    hi=$(((i + 1) * span / KILLS))
    delay=$((lo + RANDOM % (hi - lo + 1)))
    "$TOVRIN" "$target" >/dev/null 2>"$KD/run.err" &
    pid=$!
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -KILL "$pid" 2>/dev/null || true
    rc=0
    # (the braces keep the shell's "Killed" notice out of the log)
    { wait "$pid"; } 2>/dev/null || rc=$?
    if [ "$rc" -eq 0 ]; then
      finished=$((finished + 1))
    elif [ "$rc" -ne 137 ]; then
      fail "killed: run $i (killed after ${delay} ms) exited with status $rc: $(head -1 "$KD/run.err")"
    fi
    which=$("$SAMEAS" "$target" "$KD/big.orig" "$KD/big.result") || true
    if [ "$which" = "$KD/big.orig" ]; then
      state=original
      original=$((original + 1))
      if [ "$rc" -eq 0 ]; then fail "killed: run $i finished with status 0 but left the file as it was"; fi
    elif [ "$which" = "$KD/big.result" ]; then
      state=result
      result=$((result + 1))
    else
      torn=$((torn + 1))
      state=result  # restore the original next round
      [ -e "$KD/torn" ] || cp "$target" "$KD/torn"
      fail "killed: run $i (killed after ${delay} ms of a ${run_ms} ms run) left a file that is neither the original nor the result (size $(stat -c %s "$target"); first copy kept as $KD/torn; $which)"
    fi
    hidden=0
    for f in $(only_files "$KD/target" big.so); do
      # The POSIX file layer's new file has its name from its start: a
      # killed run leaves it, and the next run removes it (at most one
      # is ever there).
      if [ "${TOVRIN_IO:-}" = posix ] && [[ $f == .big.so.tovrin-?????? ]]; then
        hidden=$((hidden + 1))
        left=$((left + 1))
        [ "$hidden" -le 1 ] || fail "killed: run $i left a second hidden file, $f: the earlier one was not removed"
        continue
      fi
      # The one leftover the design allows: a run killed between naming the
      # complete, synced result and renaming it over the target.
      if [[ $f == .big.so.tovrin-?????? ]] && [ "$which" = "$KD/big.orig" ] &&
        [ "$("$SAMEAS" "$KD/target/$f" "$KD/big.result")" = "$KD/big.result" ]; then
        window=$((window + 1))
      else
        fail "killed: run $i (killed after ${delay} ms) left $f beside the target"
      fi
      rm -f "$KD/target/$f"
    done
  done
  if [ "$torn" -eq 0 ]; then pass; fi
  echo "SUMMARY killed: $KILLS runs of about $run_ms ms, SIGKILL after 0..$span ms: $original original, $result result, $torn neither ($finished had finished), $window killed between link and rename, $left left a hidden new file; $((FAILURES - KILL_FAILS)) failures; ${SECONDS}s so far"
  # 384 MiB is not worth keeping once it has shown nothing.
  if [ "$FAILURES" -eq "$KILL_FAILS" ]; then rm -rf "$KD"; fi
fi

# ============================================================================
# Metadata: what the replaced file keeps, and the in-place fallbacks.
# ============================================================================
META_FAILS=$FAILURES
MD=$WORK/meta
mkdir -p "$MD"
REF=$FIX/small.bfd.result
"$TOVRIN" -o "$REF" "$SMALL_BFD" >/dev/null
META=()

# meta_case NAME: a fresh directory MD/NAME holding lib.so, a copy of the
# small bfd library; prints the library's path.
meta_case() {
  mkdir -p "$MD/$1"
  cp "$SMALL_BFD" "$MD/$1/lib.so"
  echo "$MD/$1/lib.so"
}

# converted NAME LIB: a default run on LIB succeeded with nothing on stderr,
# gave the reference result, and left nothing else in the directory.
converted() {
  local name=$1 lib=$2 rc=0 left err=$MD/${1// /_}.err
  "$TOVRIN" "$lib" >/dev/null 2>"$err" || rc=$?
  if [ "$rc" -ne 0 ] || [ -s "$err" ]; then
    fail "$name: status $rc: $(head -1 "$err")"
    return 1
  fi
  if ! cmp -s "$lib" "$REF"; then
    fail "$name: the result differs from the one -o writes"
    return 1
  fi
  left=$(only_files "$(dirname "$lib")" lib.so)
  if [ -n "$left" ]; then
    fail "$name: left $left beside the library"
    return 1
  fi
}

# Modes, owner.
for mode in 755 644 444; do
  lib=$(meta_case mode$mode)
  chmod "$mode" "$lib"
  converted "mode $mode" "$lib" || continue
  got=$(stat -c %a "$lib")
  if [ "$got" = "$mode" ]; then pass; else fail "mode $mode: became $got"; fi
done
META+=("modes")
if [ "$(id -u)" -eq 0 ]; then
  lib=$(meta_case owner)
  chown 65534:65534 "$lib"
  if converted owner "$lib"; then
    got=$(stat -c %u:%g "$lib")
    if [ "$got" = 65534:65534 ]; then pass; else fail "owner: a file of 65534:65534 became $got's"; fi
  fi
  META+=("owner")
else
  skip "owner: not root, so no file of another user can be made"
fi

# Extended attributes and file capabilities.
lib=$(meta_case xattr)
if ! command -v setfattr >/dev/null || ! setfattr -n user.x -v keep-me "$lib" 2>"$MD/setfattr.err"; then
  skip "user.x attribute: setfattr missing or refused ($(head -1 "$MD/setfattr.err" 2>/dev/null))"
elif converted "user.x attribute" "$lib"; then
  got=$(getfattr --absolute-names --only-values -n user.x "$lib" 2>&1 || true)
  if [ "$got" = keep-me ]; then pass; else fail "user.x attribute: reads '$got' after the edit"; fi
  META+=("user.x")
fi
lib=$(meta_case capability)
chown 65534:65534 "$lib"
if ! command -v setcap >/dev/null || ! setcap cap_net_raw+ep "$lib" 2>"$MD/setcap.err"; then
  skip "file capability: setcap missing or refused ($(head -1 "$MD/setcap.err" 2>/dev/null))"
elif converted "file capability" "$lib"; then
  got=$(getcap "$lib")
  if [[ $got == *cap_net_raw=ep* ]] && [ "$(stat -c %u "$lib")" = 65534 ]; then
    pass
  else
    fail "file capability: after the edit getcap says '$got', owner $(stat -c %u "$lib")"
  fi
  META+=("security.capability")
fi

# A symbolic link in another directory: the file it names is replaced, in
# its own directory, and the link is left as it was.
mkdir -p "$MD/link/real" "$MD/link/other"
cp "$SMALL_BFD" "$MD/link/real/lib.so"
ln -s ../real/lib.so "$MD/link/other/link.so"
ino=$(stat -c %i "$MD/link/real/lib.so")
rc=0
"$TOVRIN" "$MD/link/other/link.so" >/dev/null 2>"$MD/link.err" || rc=$?
if [ "$rc" -ne 0 ] || [ -s "$MD/link.err" ]; then
  fail "symlink: status $rc: $(head -1 "$MD/link.err")"
elif [ "$(readlink "$MD/link/other/link.so")" != ../real/lib.so ]; then
  fail "symlink: the link is now $(stat -c %F "$MD/link/other/link.so") -> $(readlink "$MD/link/other/link.so")"
elif ! cmp -s "$MD/link/real/lib.so" "$REF"; then
  fail "symlink: the file the link names is not the result"
elif [ "$(stat -c %i "$MD/link/real/lib.so")" = "$ino" ]; then
  fail "symlink: the file the link names was written in place"
elif left="$(only_files "$MD/link/real" lib.so)$(only_files "$MD/link/other" link.so)"; [ -n "$left" ]; then
  fail "symlink: left $left"
else
  pass
  META+=("symlink")
fi

# in_place NAME LIB PATTERN: a default run edits LIB in place, with one
# warning line on stderr that matches PATTERN, and gives the result.
in_place() {
  local name=$1 lib=$2 pattern=$3 rc=0 ino
  ino=$(stat -c %i "$lib")
  "$TOVRIN" "$lib" >/dev/null 2>"$MD/$name.err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$name: status $rc: $(head -1 "$MD/$name.err")"
  elif [ "$(wc -l <"$MD/$name.err")" -ne 1 ] || ! grep -q -- "$pattern" "$MD/$name.err"; then
    fail "$name: expected one warning line matching '$pattern' on stderr, got: $(cat "$MD/$name.err")"
  elif [ "$(stat -c %i "$lib")" != "$ino" ]; then
    fail "$name: the file was replaced by a new inode"
  elif ! cmp -s "$lib" "$REF"; then
    fail "$name: the file edited in place is not the result"
  else
    pass
    return 0
  fi
  return 1
}

# Hard links: both names must see the edit, so the inode is kept.
lib=$(meta_case hardlink)
ln "$lib" "$MD/hardlink/other.so"
if in_place hardlink "$lib" "has 2 hard links: editing it in place"; then
  if cmp -s "$MD/hardlink/other.so" "$REF" && [ -z "$(only_files "$MD/hardlink" lib.so other.so)" ]; then
    pass
    META+=("hard link in place: $(cat "$MD/hardlink.err")")
  else
    fail "hard link: the other name does not show the result, or a file was left"
  fi
fi

# A directory in which even root cannot create a file.
lib=$(meta_case immutable)
if ! chattr +i "$MD/immutable" 2>"$MD/chattr.err"; then
  skip "read-only directory: chattr +i refused ($(head -1 "$MD/chattr.err"))"
else
  IMMUTABLE+=("$MD/immutable")
  rc=0
  "$TOVRIN" "$lib" >/dev/null 2>"$MD/immutable.err" || rc=$?
  chattr -i "$MD/immutable"
  if [ "$rc" -eq 0 ]; then
    if ! grep -q "editing it in place" "$MD/immutable.err" || [ "$(wc -l <"$MD/immutable.err")" -ne 1 ]; then
      fail "read-only directory: converted, but stderr is not one in-place warning: $(cat "$MD/immutable.err")"
    elif ! cmp -s "$lib" "$REF"; then
      fail "read-only directory: the file edited in place is not the result"
    else
      pass
      META+=("read-only directory in place: $(cat "$MD/immutable.err")")
    fi
  elif cmp -s "$lib" "$SMALL_BFD"; then
    pass
    META+=("read-only directory refused, unchanged: $(head -1 "$MD/immutable.err")")
  else
    fail "read-only directory: refused (status $rc) and the file changed: $(head -1 "$MD/immutable.err")"
  fi
  [ -z "$(only_files "$MD/immutable" lib.so)" ] || fail "read-only directory: left $(only_files "$MD/immutable" lib.so)"
fi

# A file system too full for the new file: a library of 12 MiB on a tmpfs
# of 16 MiB.  Then a file with two links that must grow in place, on a
# file system with no room left at all.
FULL=$MD/full
mkdir -p "$FULL"
if [ "$(id -u)" -ne 0 ]; then
  skip "full file system: need root to mount a tmpfs"
elif ! mount -t tmpfs -o size=16m tmpfs "$FULL" 2>"$MD/mount.err"; then
  skip "full file system: cannot mount a tmpfs here ($(head -1 "$MD/mount.err"))"
else
  MOUNTS+=("$FULL")
  head -c $((12 << 20)) /dev/urandom >"$MD/blob"
  objcopy --add-section .blob="$MD/blob" --set-section-flags .blob=noload,readonly "$SMALL_BFD" "$MD/nearly-full.so"
  rm "$MD/blob"
  cp "$MD/nearly-full.so" "$FULL/lib.so"
  used=$(df --output=used "$FULL" | tail -1)
  rc=0
  "$TOVRIN" "$FULL/lib.so" >/dev/null 2>"$MD/full.err" || rc=$?
  if [ "$rc" -eq 0 ]; then
    fail "full file system: a 12 MiB library on a 16 MiB tmpfs converted: was the new file made elsewhere? $(cat "$MD/full.err")"
  elif ! grep -q "No space left on device" "$MD/full.err"; then
    fail "full file system: status $rc, but not for want of space: $(cat "$MD/full.err")"
  elif ! cmp -s "$FULL/lib.so" "$MD/nearly-full.so"; then
    fail "full file system: the file changed"
  elif [ -n "$(only_files "$FULL" lib.so)" ]; then
    fail "full file system: left $(only_files "$FULL" lib.so)"
  elif [ "$(df --output=used "$FULL" | tail -1)" != "$used" ]; then
    fail "full file system: ${used}K used before the run, $(df --output=used "$FULL" | tail -1)K after"
  else
    pass
    META+=("nearly full tmpfs refused: $(head -1 "$MD/full.err")")
  fi
  rm "$FULL/lib.so"
  # A library whose conversion grows the file by more than a page, with two
  # names.
  grow=$MANY
  mkdir "$FULL/h"
  cp "$grow" "$FULL/h/lib.so"
  ln "$FULL/h/lib.so" "$FULL/h/other.so"
  dd if=/dev/zero of="$FULL/filler" bs=4k 2>/dev/null || true
  rc=0
  "$TOVRIN" "$FULL/h/lib.so" >/dev/null 2>"$MD/full-h.err" || rc=$?
  if [ "$rc" -eq 0 ]; then
    fail "full file system, hard link: grew the file with no room left: $(cat "$MD/full-h.err")"
  elif ! grep -q "editing it in place" "$MD/full-h.err" || ! grep -q "No space left on device" "$MD/full-h.err"; then
    fail "full file system, hard link: status $rc, stderr: $(cat "$MD/full-h.err")"
  elif ! cmp -s "$FULL/h/lib.so" "$grow"; then
    fail "full file system, hard link: the file changed (size $(stat -c %s "$FULL/h/lib.so"), was $(stat -c %s "$grow"))"
  elif [ -n "$(only_files "$FULL/h" lib.so other.so)" ]; then
    fail "full file system, hard link: left $(only_files "$FULL/h" lib.so other.so)"
  else
    pass
    META+=("full tmpfs, hard link refused: $(grep -v 'editing it in place' "$MD/full-h.err" | head -1)")
  fi
  umount "$FULL"
  MOUNTS=()
fi
echo "SUMMARY metadata: $((FAILURES - META_FAILS)) failures; ${SECONDS}s so far; checked:"
printf '  %s\n' "${META[@]}"

# ============================================================================
# -o, and -l as a user who may not write the file.
# ============================================================================
OUT_FAILS=$FAILURES
OD=$WORK/out
mkdir -p "$OD/in" "$OD/out"
OUTS=()
for label in bfd lld many; do
  case $label in
    bfd) src=$SMALL_BFD ;;
    lld) src=$SMALL_LLD ;;
    many) src=$MANY ;;
  esac
  [ -n "$src" ] || continue
  cp "$src" "$OD/in/$label.so"
  rc=0
  "$TOVRIN" -o "$OD/out/$label.so" "$OD/in/$label.so" >/dev/null 2>"$OD/$label.err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "-o $label: status $rc: $(head -1 "$OD/$label.err")"
  elif ! cmp -s "$OD/in/$label.so" "$src"; then
    fail "-o $label: the input changed"
  elif ! has_dyn "$OD/out/$label.so" HASH; then
    fail "-o $label: the output has no DT_HASH"
  elif check_loads "$LOADER" "$OD/out/$label.so" "$src.manifest"; then
    OUTS+=("$label")
  fi
done
left="$(only_files "$OD/in" bfd.so ${SMALL_LLD:+lld.so} many.so)$(only_files "$OD/out" bfd.so ${SMALL_LLD:+lld.so} many.so)"
[ -z "$left" ] || fail "-o: left $left"

# Refusals write nothing: not to a new name, and not over an existing file.
echo "not an ELF file" >"$OD/in/text.so"
cp "$SMALL_BFD" "$OD/in/nohash.so"
"$DROPGNUHASH" "$OD/in/nohash.so" >/dev/null
echo "was here before" >"$OD/out/existing"
REFUSED=()
for input in text nohash; do
  for args in "" "-r" "-f f1 -t g1"; do
    for dest in "$OD/out/new.so" "$OD/out/existing"; do
      rc=0
      # shellcheck disable=SC2086  # args is a list of words
      "$TOVRIN" $args -o "$dest" "$OD/in/$input.so" >/dev/null 2>"$OD/refuse.err" || rc=$?
      what="-o $(basename "$dest") ${args:+$args }$input"
      if [ "$rc" -ne 1 ]; then
        fail "$what: status $rc, not a refusal: $(head -1 "$OD/refuse.err")"
      elif [ -e "$OD/out/new.so" ]; then
        fail "$what: refused, but wrote the output"
        rm -f "$OD/out/new.so"
      elif [ "$(cat "$OD/out/existing")" != "was here before" ]; then
        fail "$what: refused, but overwrote the existing output"
      elif [ -n "$(only_files "$OD/out" bfd.so ${SMALL_LLD:+lld.so} many.so existing)" ]; then
        fail "$what: left $(only_files "$OD/out" bfd.so ${SMALL_LLD:+lld.so} many.so existing)"
      else
        pass
      fi
    done
  done
  REFUSED+=("$input: $(head -1 "$OD/refuse.err")")
done
cmp -s "$OD/in/bfd.so" "$SMALL_BFD" || fail "-o: the input changed"

# -l with -o is a usage error, and writes nothing.
rc=0
"$TOVRIN" -l -o "$OD/out/new.so" "$OD/in/bfd.so" >/dev/null 2>"$OD/lo.err" || rc=$?
if [ "$rc" -eq 2 ] && [ ! -e "$OD/out/new.so" ]; then pass; else fail "-l -o: status $rc (not 2), output $( [ -e "$OD/out/new.so" ] && echo written || echo absent)"; fi

# -l as nobody on a file nobody may not write.
LISTED="not run"
cp "$SMALL_BFD" "$OD/in/ro.so"
chmod 444 "$OD/in/ro.so"
AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  skip "-l as nobody: not root, or no setpriv"
elif ! "${AS_NOBODY[@]}" test -r "$OD/in/ro.so" -a -x "$TOVRIN" 2>/dev/null; then
  skip "-l as nobody: nobody cannot reach $OD/in/ro.so or the tool ($TOVRIN)"
else
  "$TOVRIN" -l "$OD/in/ro.so" >"$OD/l.root" 2>&1 || true
  rc=0
  "${AS_NOBODY[@]}" "$TOVRIN" -l "$OD/in/ro.so" >"$OD/l.nobody" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "-l as nobody: status $rc: $(head -1 "$OD/l.nobody")"
  elif ! cmp -s "$OD/l.root" "$OD/l.nobody" || ! grep -q '\.gnu\.hash' "$OD/l.nobody"; then
    fail "-l as nobody: the listing differs from root's, or shows no .gnu.hash"
  elif ! cmp -s "$OD/in/ro.so" "$SMALL_BFD"; then
    fail "-l as nobody: the file changed"
  else
    pass
    LISTED="$(wc -l <"$OD/l.nobody") lines, same as root's"
  fi
fi
echo "SUMMARY -o: converted and loaded: ${OUTS[*]:-none}; refused without output: ${REFUSED[*]}; -l as nobody on a 0444 file: $LISTED; $((FAILURES - OUT_FAILS)) failures; ${SECONDS}s in all"

echo "$SKIPS cases skipped"
finish
