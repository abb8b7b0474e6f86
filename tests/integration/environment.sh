#!/usr/bin/env bash
# The places tovrin is run in that work against it:
#   - closed standard descriptors: with any of fds 0-2 closed, the files the
#     tool opens must not take their numbers, or a message would land in
#     the library;
#   - nearly full file systems (XFS with reflink, ext2 without fallocate,
#     tmpfs): the edit is done, or refused with one line and nothing
#     changed, never a signal, never a temporary file left; a batch on a
#     nearly full ext4 converts what one run per file converts;
#   - output that cannot be written (/dev/full, a closed pipe): the status
#     says so, and the file is not replaced behind a lost progress line; a
#     refusal prints no progress line; a line of a batch that cannot be
#     printed still leaves what was renamed synced;
#   - a layout the tool cannot edit through (a GNU hash section of another
#     type): refused;
#   - metadata the kernel or the directory would change: an inherited
#     default ACL, set-id bits and capabilities on the in-place path, a
#     set-group-id file its user cannot restore, a sparse input;
#   - file names with control bytes: one escaped line.
# One summary line per group; the whole-suite skip (77) is for a machine
# without an x86-64 gcc and GNU ld.
source "$(dirname "$0")/support/common.sh" "$@"


# Mounts and directories outside WORK are undone on any exit.
MOUNTS=()
TMPDIRS=()
cleanup() {
  local p
  for p in "${MOUNTS[@]}"; do umount "$p" 2>/dev/null || true; done
  for p in "${TMPDIRS[@]}"; do rm -rf "$p"; done
}
trap cleanup EXIT

if ! toolchain_ready x86_64-gcc-bfd; then
  echo "SKIP: every case here edits x86-64 libraries built by gcc with GNU ld"
  exit 77
fi
LOADER=x86_64-gcc-bfd
IS_ROOT=0
[ "$(id -u)" -eq 0 ] && IS_ROOT=1

# --- Fixtures.  A GNU-only library of 300 functions, 45 KiB, whose
# conversion puts the table behind the last segment and grows the file by
# 8 KiB: near the free space the full file systems leave, and a growth the
# in-place path must reserve.
FIX=$WORK/fixtures
mkdir -p "$FIX"
GNU=$FIX/gnu.so
build_lib x86_64-gcc-bfd 300 "$GNU" -Wl,--hash-style=gnu
{ echo "gn_1 $(awk '$1 == "fn_1" { print $2 }' "$GNU.manifest")"; echo "! fn_1"; grep -v '^fn_1 ' "$GNU.manifest"; } >"$GNU.renamed"

# The three edits, each as a mode: its arguments, its input, its manifest,
# and its result made with every descriptor open (REF), which every other
# run of the mode must give byte for byte.  -r runs on a converted copy
# whose SysV table was emptied (bucket and chain words zeroed, as after a
# botched hand edit), so that it too has bytes to change.
MODES=(convert rehash rename)
declare -A ARGS=([convert]="" [rehash]="-r" [rename]="-f fn_1 -t gn_1")
declare -A INPUT=([convert]=$GNU [rehash]=$FIX/converted.so [rename]=$GNU)
declare -A MANIFEST=([convert]=$GNU.manifest [rehash]=$GNU.manifest [rename]=$GNU.renamed)
declare -A REF
for mode in "${MODES[@]}"; do
  REF[$mode]=$FIX/ref.$mode.so
  cp "${INPUT[$mode]}" "${REF[$mode]}"
  rc=0
  # shellcheck disable=SC2086  # the arguments are a list of words
  "$TOVRIN" ${ARGS[$mode]} "${REF[$mode]}" >"$FIX/ref.$mode.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "reference $mode: status $rc: $(head -1 "$FIX/ref.$mode.out")"
  elif [ "$(head -c4 "${REF[$mode]}" | od -An -tx1 | tr -d ' \n')" != 7f454c46 ] ||
       ! has_dyn "${REF[$mode]}" HASH; then
    fail "reference $mode: no ELF magic or no DT_HASH"
  elif ! "$TOVRIN" --check "${REF[$mode]}" >"$FIX/ref.$mode.check" 2>&1; then
    fail "reference $mode: --check: $(head -1 "$FIX/ref.$mode.check")"
  elif check_loads "$LOADER" "${REF[$mode]}" "${MANIFEST[$mode]}"; then
    if [ "$mode" = convert ]; then
      cp "${REF[$mode]}" "${INPUT[rehash]}"
      off=$(section_field "${INPUT[rehash]}" .hash off)
      size=$(section_field "${INPUT[rehash]}" .hash size)
      head -c $((size - 8)) /dev/zero |
        dd of="${INPUT[rehash]}" bs=4096 oflag=seek_bytes seek=$((off + 8)) conv=notrunc status=none
    fi
    continue
  fi
  echo "every case compares its result with the reference; nothing more is run"
  finish
  exit 1
done
echo "fixtures built in ${SECONDS}s"

# Forks are slow here (a few ms each), and the groups below run the tool
# about two hundred times: the helpers in the loops use builtins.

# left_in DIR NAME...: sets LEFT to the entries of DIR other than NAME...,
# so that a temporary file left behind shows up.
left_in() {
  local dir=$1 f n k keep
  shift
  LEFT=
  for f in "$dir"/* "$dir"/.[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    n=${f##*/} keep=0
    for k in "$@"; do [ "$n" = "$k" ] && keep=1; done
    [ "$keep" = 1 ] || LEFT+="$n "
  done
  [ -z "$LEFT" ]
}

# slurp FILE: sets TEXT to FILE's contents.
slurp() { TEXT=; IFS= read -r -d '' TEXT <"$1" || true; }

# one_line FILE: whether FILE is exactly one line (TEXT is then its text).
one_line() { slurp "$1"; [[ $TEXT == ?*$'\n' && ${TEXT%$'\n'} != *$'\n'* ]]; }

# damage FILE REF: why FILE is not the result REF, for a message.
damage() {
  if [ "$(head -c4 "$1" | od -An -tx1 | tr -d ' \n')" != 7f454c46 ]; then
    echo "its ELF magic is gone: it starts with '$(head -c 24 "$1" | cat -v | tr '\n' '|')'"
  else
    echo "it is not the result (cmp: $(cmp "$1" "$2" 2>&1 | head -1))"
  fi
}

# digest FILE: its bytes and mode, to see that a refusal changed neither.
digest() { echo "$(stat -c %a "$1") $(sha256sum <"$1")"; }

# ============================================================================
# Closed standard descriptors: every non-empty subset of fds 0-2 closed, in
# each mode, on the new-file path and in place (a second hard link).
# ============================================================================
G_FAILS=$FAILURES
runs=0 damaged=0 signals=0
FD=$WORK/fds
mkdir -p "$FD"
for closed in "0" "1" "2" "0 1" "0 2" "1 2" "0 1 2"; do
  for mode in "${MODES[@]}"; do
    for path in new in-place; do
      rm -f "$FD"/* "$FD"/.[!.]*
      cp "${INPUT[$mode]}" "$FD/lib.so"
      names=(lib.so out err)
      if [ "$path" = in-place ]; then ln "$FD/lib.so" "$FD/link.so"; names+=(link.so); fi
      what="fds {${closed// /,}} closed, $mode, $path"
      rc=0
      # shellcheck disable=SC2086
      (
        for fd in $closed; do eval "exec $fd<&-"; done
        exec "$TOVRIN" ${ARGS[$mode]} "$FD/lib.so"
      ) >"$FD/out" 2>"$FD/err" || rc=$?
      runs=$((runs + 1))
      slurp "$FD/err"
      [[ $closed == *2* ]] && TEXT="(stderr closed)"
      if [ "$rc" -ge 128 ]; then
        signals=$((signals + 1))
        fail "$what: killed by signal $((rc - 128))"
      elif [ "$rc" -ne 0 ]; then
        fail "$what: status $rc: ${TEXT%%$'\n'*}"
      fi
      if ! cmp -s "$FD/lib.so" "${REF[$mode]}"; then
        damaged=$((damaged + 1))
        fail "$what: the library is damaged: $(damage "$FD/lib.so" "${REF[$mode]}")"
        continue
      fi
      [ "$rc" -eq 0 ] || continue
      # Where standard error was open it says what it always says: nothing,
      # or the one in-place warning.
      if [[ $closed != *2* ]]; then
        if [ "$path" = new ] && [ -n "$TEXT" ]; then
          fail "$what: stderr: $TEXT"
          continue
        elif [ "$path" = in-place ] && { ! one_line "$FD/err" || [[ $TEXT != *"has 2 hard links: editing it in place"* ]]; }; then
          fail "$what: stderr is not the one in-place warning: $TEXT"
          continue
        fi
      fi
      if [ "$path" = in-place ] && ! [ "$FD/lib.so" -ef "$FD/link.so" ]; then
        fail "$what: the file was replaced, not edited in place"
      elif ! left_in "$FD" "${names[@]}"; then
        fail "$what: left $LEFT"
      else
        pass
      fi
    done
  done
done
echo "SUMMARY closed descriptors: $runs runs, $damaged damaged, $signals signals, $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"

# ============================================================================
# Nearly full file systems: XFS with reflink (the new file shares the
# input's blocks, and every write to them needs new ones), ext2 (no
# fallocate: blocks are taken as they are written) and tmpfs.  Each is
# filled until only a little is free, then each mode runs.  The amounts go
# in steps of a page through what the modes need (a 45 KiB library that
# grows by 8 KiB, an inode, a few blocks copied on write), so that the
# failure lands at each step in turn: the new file's inode, its blocks, the
# blocks it grows by, a shared block written; some of those windows are one
# or two pages wide.
# ============================================================================
G_FAILS=$FAILURES
FREE_KIB=(0 16 44 48 52 56 60 64 68 72 76 80 84 88 92)

# mount_fs KIND DIR: a small file system of KIND mounted on DIR; fails with
# the reason in WHY.
mount_fs() {
  local kind=$1 mnt=$2 img=$WORK/$1.img mkfs
  mkdir -p "$mnt"
  case $kind in
    # mkfs.xfs makes nothing under 300 MiB; the image is sparse.
    xfs) mkfs=(mkfs.xfs -q -f -m reflink=1) ;;
    # No blocks kept for root, who runs this.
    ext2) mkfs=(mkfs.ext2 -q -F -m 0) ;;
  esac
  WHY=
  if [ "$kind" = tmpfs ]; then
    mount -t tmpfs -o size=4m tmpfs "$mnt" 2>"$WORK/mount.err" || WHY="mount: $(head -1 "$WORK/mount.err")"
  elif ! command -v "${mkfs[0]}" >/dev/null; then
    WHY="${mkfs[0]} is not installed"
  else
    truncate -s "$([ "$kind" = xfs ] && echo 300M || echo 4M)" "$img"
    if ! "${mkfs[@]}" "$img" >"$WORK/mkfs.err" 2>&1; then
      WHY="${mkfs[0]}: $(head -1 "$WORK/mkfs.err")"
    elif ! mount -o loop "$img" "$mnt" 2>"$WORK/mount.err"; then
      WHY="loop mount: $(head -1 "$WORK/mount.err")"
    fi
  fi
  [ -z "$WHY" ] || return 1
  MOUNTS+=("$mnt")
}

# fill_to FILE KIB: grows FILE until at most KIB KiB are free on its file
# system, to a block or so (a new block of metadata can take more); sets
# FREE to the KiB left.
# Where fallocate works it takes exactly what it is asked for; elsewhere
# written blocks bring indirect blocks along, so a large remainder is
# approached in two steps.  A file system may refuse to allocate its last
# blocks in one piece (XFS keeps some for its own trees): a refused piece is
# halved.
fill_to() {
  local file=$1 want=$(($2 * 1024)) avail bs chunk size=0 tries=0 cap=$((1 << 40))
  : >"$file"
  while read -r avail bs < <(stat -f -c '%a %S' "$file") && avail=$((avail * bs)) &&
        [ "$avail" -gt "$want" ] && [ $((tries += 1)) -lt 50 ]; do
    chunk=$((avail - want))
    [ "$chunk" -lt $((256 << 10)) ] || chunk=$((chunk - chunk / 32))
    chunk=$((chunk / bs * bs))
    [ "$chunk" -le "$cap" ] || chunk=$cap
    [ "$chunk" -ge "$bs" ] || chunk=$bs
    if fallocate -o "$size" -l "$chunk" "$file" 2>"$WORK/fill.err"; then
      size=$((size + chunk))
    elif slurp "$WORK/fill.err" && [[ $TEXT == *"not supported"* ]]; then
      # A short write leaves what fit; the next round sees what is left.
      head -c "$chunk" /dev/zero >>"$file" 2>/dev/null || cap=$((chunk / 2 / bs * bs))
      size=$(stat -c %s "$file")
    elif [ "$chunk" -gt "$bs" ]; then
      cap=$((chunk / 2 / bs * bs))
    else
      break
    fi
  done
  FREE=$((avail / 1024))
}

signals=0
FS_LINES=()
for kind in xfs ext2 tmpfs; do
  mnt=$WORK/mnt.$kind
  if [ "$IS_ROOT" -ne 1 ]; then
    skip "full $kind: mounting needs root"
    continue
  fi
  if ! mount_fs "$kind" "$mnt"; then
    skip "full $kind: cannot mount one here ($WHY)"
    continue
  fi
  # Most of the space is taken once; each run takes the last 256 KiB or so
  # down to what it leaves, in one piece.
  fill_to "$mnt/base" 256
  done_n=0 refused_n=0 runs=0
  declare -A STEPS=()
  frees=()
  # More room than a run needed does not make the next fail: each mode's
  # sweep ends at its first success.
  for mode in "${MODES[@]}"; do
    for kib in "${FREE_KIB[@]}"; do
      rm -f "$mnt/lib.so" "$mnt/top"
      cp "${INPUT[$mode]}" "$mnt/lib.so"
      # XFS frees what it reserved for the copy's delayed allocation only
      # once the copy is written back.
      [ "$kind" != xfs ] || sync -f "$mnt"
      fill_to "$mnt/top" "$kib"
      [[ " ${frees[*]} " == *" $FREE "* ]] || frees+=("$FREE")
      what="full $kind, $FREE KiB free, $mode"
      rc=0 succeeded=0
      # shellcheck disable=SC2086
      "$TOVRIN" ${ARGS[$mode]} "$mnt/lib.so" >"$WORK/full.out" 2>"$WORK/full.err" || rc=$?
      runs=$((runs + 1))
      if [ "$rc" -ge 128 ]; then
        signals=$((signals + 1))
        fail "$what: killed by signal $((rc - 128)); the file is $(cmp -s "$mnt/lib.so" "${INPUT[$mode]}" && echo unchanged || echo changed)"
      elif [ "$rc" -eq 0 ]; then
        if cmp -s "$mnt/lib.so" "${REF[$mode]}"; then
          done_n=$((done_n + 1)) succeeded=1
          pass
        else
          fail "$what: status 0, but $(damage "$mnt/lib.so" "${REF[$mode]}")"
        fi
      elif ! one_line "$WORK/full.err" || [[ $TEXT != *"No space left on device"* ]]; then
        fail "$what: status $rc, and stderr is not one line for want of space: $(head -3 "$WORK/full.err")"
      elif [ "$rc" -ne 1 ]; then
        fail "$what: status $rc, not 1: $TEXT"
      elif ! cmp -s "$mnt/lib.so" "${INPUT[$mode]}"; then
        fail "$what: refused, and the file changed"
      else
        refused_n=$((refused_n + 1))
        TEXT=${TEXT#"tovrin: $mnt/lib.so: "}
        STEPS[${TEXT%$'\n'}]=1
        pass
      fi
      left_in "$mnt" lib.so base top lost+found || fail "$what: left $LEFT"
      [ "$succeeded" = 0 ] || break
    done
  done
  FS_LINES+=("$kind: $runs runs at $(printf '%s\n' "${frees[@]}" | sort -n | paste -sd/) KiB free: $done_n modes done, $refused_n refusals ($(printf '%s; ' "${!STEPS[@]}" | sed 's/; $//'))")
  unset STEPS
  umount "$mnt"
  unset 'MOUNTS[-1]'
  rm -f "$WORK/$kind.img"
done
echo "SUMMARY full file systems: $signals signals, $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"
printf '  %s\n' "${FS_LINES[@]}"

# ============================================================================
# A batch on a nearly full ext4: 40 GNU-only libraries of 1.1 MiB with 7 MiB
# free.  A run over all of them stages results until the disk is full; it
# must then install what waits (the old files' blocks are freed) and try
# again, and so convert as many as one run per file does: all 40.  Every
# file is the original or the result.
# ============================================================================
G_FAILS=$FAILURES
BIG=$FIX/big.so
{ echo 'const char blob[1100000] = {1};'
  for i in 1 2 3; do echo "int fn_$i(void) { return $i + blob[$i]; }"; done; } >"$FIX/big.c"
if [ "$IS_ROOT" -ne 1 ]; then
  skip "a batch on a nearly full ext4: mounting needs root"
elif ! command -v mkfs.ext4 >/dev/null; then
  skip "a batch on a nearly full ext4: mkfs.ext4 is not installed (package e2fsprogs)"
elif ! gcc -shared -fPIC -O1 -Wl,--hash-style=gnu -o "$BIG" "$FIX/big.c" 2>"$WORK/big.err"; then
  fail "the 1.1 MiB library does not build: $(head -1 "$WORK/big.err")"
else
  "$TOVRIN" -q -o "$FIX/big.result" "$BIG" || fail "the reference conversion of the 1.1 MiB library"
  big_sum=$(sha256sum <"$BIG" | cut -c1-64)
  res_sum=$(sha256sum <"$FIX/big.result" | cut -c1-64)
  mnt=$WORK/mnt.ext4
  mkdir -p "$mnt"
  truncate -s 80M "$WORK/ext4.img"
  if ! mkfs.ext4 -q -F -m 0 "$WORK/ext4.img" >"$WORK/mkfs.err" 2>&1; then
    skip "a batch on a nearly full ext4: mkfs.ext4: $(head -1 "$WORK/mkfs.err")"
  elif ! mount -o loop "$WORK/ext4.img" "$mnt" 2>"$WORK/mount.err"; then
    skip "a batch on a nearly full ext4: loop mount: $(head -1 "$WORK/mount.err")"
  else
    MOUNTS+=("$mnt")
    bigs=()
    for i in $(seq -w 1 40); do bigs+=("$mnt/b$i.so"); done
    declare -A CONVERTED
    for how in batch single; do
      rm -f "$mnt/fill"
      tee "${bigs[@]}" <"$BIG" >/dev/null
      sync -f "$mnt"
      fill_to "$mnt/fill" 7168
      if [ "$how" = batch ]; then
        "$TOVRIN" -q "${bigs[@]}" >/dev/null 2>"$WORK/big.run.err" || true
      else
        for f in "${bigs[@]}"; do "$TOVRIN" -q "$f" >/dev/null 2>>"$WORK/big.run.err" || true; done
      fi
      n=0
      while read -r sum name; do
        if [ "$sum" = "$res_sum" ]; then n=$((n + 1))
        elif [ "$sum" != "$big_sum" ]; then fail "full ext4, $how: $name is neither the original nor the result"
        fi
      done < <(sha256sum "${bigs[@]}")
      CONVERTED[$how]="$n at $FREE KiB free"
      left_in "$mnt" "${bigs[@]##*/}" fill lost+found || fail "full ext4, $how: left $LEFT"
    done
    if [ "${CONVERTED[batch]%% *}" != "${CONVERTED[single]%% *}" ]; then
      fail "full ext4: one run over 40 files converts ${CONVERTED[batch]}, one run per file ${CONVERTED[single]}"
    else
      pass
    fi
    umount "$mnt"
    unset 'MOUNTS[-1]'
    echo "SUMMARY a batch on a nearly full ext4: 40 files of $(($(stat -c %s "$BIG") / 1024)) KiB: one run converts ${CONVERTED[batch]}, one run per file ${CONVERTED[single]}; $((FAILURES - G_FAILS)) failures"
  fi
  rm -f "$WORK/ext4.img"
fi

# ============================================================================
# Status that matches the output: standard output on /dev/full, a pipe whose
# reader is gone, and a refusal in a combined log.
# ============================================================================
G_FAILS=$FAILURES
runs=0
OD=$WORK/status
mkdir -p "$OD"
cp "$GNU" "$OD/gnu.so"

# The readers must say that their output was lost, in one exact line.
for reader in -l --check; do
  runs=$((runs + 1))
  rc=0
  "$TOVRIN" "$reader" "$OD/gnu.so" >/dev/full 2>"$OD/err" || rc=$?
  want="tovrin: $OD/gnu.so: cannot write to standard output (No space left on device)"
  if [ "$rc" -ne 1 ] || [ "$(cat "$OD/err")" != "$want" ] || ! one_line "$OD/err"; then
    fail "$reader >/dev/full: status $rc, stderr '$(head -3 "$OD/err")', expected status 1 and '$want'"
  else
    pass
  fi
done

# edit_to OUTPUT QUIET MODE PATH: one edit with standard output on OUTPUT
# (a file name); sets RC and leaves the target in $OD/lib.so.
edit_to() {
  local output=$1 quiet=$2 mode=$3 path=$4
  rm -f "$OD/lib.so" "$OD/link.so"
  cp "${INPUT[$mode]}" "$OD/lib.so"
  [ "$path" = new ] || ln "$OD/lib.so" "$OD/link.so"
  RC=0
  # shellcheck disable=SC2086
  "$TOVRIN" $quiet ${ARGS[$mode]} "$OD/lib.so" >"$output" 2>"$OD/err" || RC=$?
  runs=$((runs + 1))
}

# Every edit prints its ** lines after the result is verified and before it
# replaces the file: lost, they stop it; with -q there are none to lose.
for mode in "${MODES[@]}"; do
  for path in new in-place; do
    what="$mode, $path, stdout on /dev/full"
    edit_to /dev/full "" "$mode" "$path"
    if [ "$RC" -ne 1 ]; then
      fail "$what: status $RC, not 1: $(head -2 "$OD/err")"
    elif ! cmp -s "$OD/lib.so" "${INPUT[$mode]}"; then
      fail "$what: status 1, but the file changed"
    elif ! grep -q "No space left on device" "$OD/err" || [ "$(grep -vc 'editing it in place' "$OD/err")" -ne 1 ]; then
      fail "$what: stderr is not one line for the lost output: $(head -3 "$OD/err")"
    else
      pass
    fi
    what="$mode, $path, -q, stdout on /dev/full"
    edit_to /dev/full -q "$mode" "$path"
    if [ "$RC" -ne 0 ]; then
      fail "$what: status $RC: $(head -2 "$OD/err")"
    elif ! cmp -s "$OD/lib.so" "${REF[$mode]}"; then
      fail "$what: $(damage "$OD/lib.so" "${REF[$mode]}")"
    else
      pass
    fi
  done
done

# A batch whose later file's lines cannot be printed (the write fails, as
# into a full disk): the run stops there, and what it renamed before is
# made durable first, its directory synced after the rename and before the
# exit.  strace fails the run's second write, the one of b.so's line.
if ! command -v strace >/dev/null; then
  skip "a lost line in a batch: strace is not installed"
elif [ "$(head -c4 "$TOVRIN" | od -An -tx1 | tr -d ' \n')" != 7f454c46 ]; then
  skip "a lost line in a batch: the tool runs through $TOVRIN, which strace cannot follow to its calls"
else
  mkdir -p "$OD/batch"
  cp "$GNU" "$OD/batch/a.so"
  build_lib x86_64-gcc-bfd 8 "$OD/batch/b.so" -Wl,--hash-style=sysv
  cp "$GNU" "$OD/batch/c.so"
  rc=0
  strace -f -y -o "$OD/batch.trace" -e trace=write,fsync,rename,renameat,renameat2 \
    -e inject=write:error=ENOSPC:when=2 "$TOVRIN" "$OD/batch/a.so" "$OD/batch/b.so" "$OD/batch/c.so" \
    >"$OD/batch.out" 2>"$OD/batch.err" || rc=$?
  runs=$((runs + 1))
  # The directory's fsync after the rename onto a.so.
  synced=$(awk -v dir="$OD/batch" '
    /rename/ && /"a\.so"/ { renamed = 1 }
    renamed && /fsync\(/ && index($0, "<" dir ">") { ok = 1 }
    END { print ok ? "yes" : "no" }' "$OD/batch.trace")
  if [ "$rc" != 1 ] || ! grep -q "b.so: cannot write to standard output" "$OD/batch.err"; then
    fail "a lost line in a batch: status $rc, stderr '$(tr '\n' '|' <"$OD/batch.err")'"
  elif ! grep -q 'rename.*"a\.so"' "$OD/batch.trace"; then
    fail "a lost line in a batch: a.so was not renamed before the failed write: $(grep -c '' "$OD/batch.trace") calls traced"
  elif [ "$synced" != yes ]; then
    fail "a lost line in a batch: the run ended without syncing $OD/batch after renaming a.so"
  elif ! cmp -s "$OD/batch/c.so" "$GNU"; then
    fail "a lost line in a batch: c.so, whose line was never printed, was installed"
  else
    pass
  fi
fi

# A pipe whose reader has gone: SIGPIPE (141), or EPIPE where the signal is
# ignored (1); either way the file stays.
for mode in "${MODES[@]}"; do
  rm -f "$OD/lib.so"
  cp "${INPUT[$mode]}" "$OD/lib.so"
  rc=0
  # shellcheck disable=SC2086
  (set -o pipefail; { sleep 0.3; "$TOVRIN" ${ARGS[$mode]} "$OD/lib.so" 2>"$OD/err"; } | true) || rc=$?
  runs=$((runs + 1))
  if [ "$rc" -ne 141 ] && [ "$rc" -ne 1 ]; then
    fail "$mode into a closed pipe: status $rc, not 141 or 1: $(head -2 "$OD/err")"
  elif ! cmp -s "$OD/lib.so" "${INPUT[$mode]}"; then
    fail "$mode into a closed pipe: status $rc, but the file changed"
  else
    pass
  fi
done

# A refusal prints no ** line, whether it comes before the conversion
# (DT_STRSZ gone) or after it (a rename onto a name defined already).
# drop_dyn LIB TAG: removes the dynamic entry TAG, shifting the later ones
# down and zeroing the freed last slot (ELF64).
drop_dyn() {
  local lib=$1 tag=$2 off size i t
  off=$(section_field "$lib" .dynamic off)
  size=$(section_field "$lib" .dynamic size)
  for ((i = 0; i < size / 16; i++)); do
    t=$(od -An -tu8 -j $((off + 16 * i)) -N 8 "$lib" | tr -d ' ')
    [ "$t" = "$tag" ] && break
  done
  [ $((i * 16)) -lt "$size" ] || return 1
  dd if="$lib" of="$lib.tail" bs=4096 iflag=skip_bytes,count_bytes skip=$((off + 16 * i + 16)) count=$((size - 16 * i - 16)) status=none
  dd if="$lib.tail" of="$lib" bs=4096 oflag=seek_bytes seek=$((off + 16 * i)) conv=notrunc status=none
  head -c 16 /dev/zero | dd of="$lib" bs=16 oflag=seek_bytes seek=$((off + size - 16)) conv=notrunc status=none
  rm "$lib.tail"
}
NOSTRSZ=$FIX/nostrsz.so
cp "$GNU" "$NOSTRSZ"
drop_dyn "$NOSTRSZ" 10
has_dyn "$NOSTRSZ" STRSZ && fail "the fixture without DT_STRSZ still has it"
for refusal in "nostrsz:" "nostrsz:-f fn_1 -t gn_1" "gnu:-f fn_1 -t fn_2"; do
  lib=${refusal%%:*} args=${refusal#*:}
  src=$FIX/$lib.so
  [ "$lib" = gnu ] && src=$GNU
  cp "$src" "$OD/refused.so"
  rc=0
  # shellcheck disable=SC2086
  "$TOVRIN" $args "$OD/refused.so" >"$OD/log" 2>&1 || rc=$?
  runs=$((runs + 1))
  what="refusal ($lib${args:+ $args})"
  if [ "$rc" -ne 1 ]; then
    fail "$what: status $rc, not 1: $(head -3 "$OD/log")"
  elif grep -q '^\*\*' "$OD/log"; then
    fail "$what: the log shows a ** line: $(tr '\n' '|' <"$OD/log")"
  elif ! one_line "$OD/log" || ! grep -q '^tovrin: ' "$OD/log"; then
    fail "$what: the log is not one error line: $(tr '\n' '|' <"$OD/log")"
  elif ! cmp -s "$OD/refused.so" "$src"; then
    fail "$what: refused, and the file changed"
  else
    pass
    echo "ok $what: $(cat "$OD/log")"
  fi
done
echo "SUMMARY output status: $runs runs, $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"

# ============================================================================
# A layout the tool cannot edit through: where there are section headers it
# reads the tables through them, so a GNU-only library whose headers give
# .gnu.hash another type is refused (a silent status 0 would leave the
# library as unusable as it was).  (A library without section headers is
# edited from its dynamic array, and extended numbering is read: the cases
# edit every library so, and one rewritten into each form of it.)
# ============================================================================
G_FAILS=$FAILURES
runs=0

# le_put FILE OFFSET WIDTH VALUE: a little-endian field.
le_put() {
  local bytes="" i
  for ((i = 0; i < $3; i++)); do bytes+=$(printf '\\x%02x' $((($4 >> (8 * i)) & 255))); done
  printf '%b' "$bytes" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
le_get() { od -An -tu"$3" -j "$2" -N "$3" "$1" | tr -d ' '; }

# ELF64: e_shoff at 0x28, e_shnum at 0x3c, e_shstrndx at 0x3e; a section
# header is 64 bytes, its sh_type at 4.
LD=$WORK/layout
mkdir -p "$LD"
LAYOUTS=(gnu-hash-progbits)
for layout in "${LAYOUTS[@]}"; do
  f=$FIX/$layout.so
  cp "$GNU" "$f"
  shoff=$(le_get "$f" 40 8)
  case $layout in
    gnu-hash-progbits)
      idx=$(section_field "$f" .gnu.hash index)
      le_put "$f" $((shoff + idx * 64 + 4)) 4 1
      ok=$([ "$(section_type "$f" .gnu.hash)" = PROGBITS ] && echo 1 || echo 0) ;;
  esac
  if [ "$ok" != 1 ]; then
    fail "fixture $layout: the patch did not take: $(facts "$f" | grep -v '^dyn' | head -3 | tr '\n' '|')"
    continue
  fi
  has_dyn "$f" GNU_HASH || fail "fixture $layout: DT_GNU_HASH is gone"
  # Every edit of a GNU-only library starts with the conversion.
  for args in "" "--keep-gnu-hash" "-r" "-f fn_1 -t gn_1"; do
    cp "$f" "$LD/lib.so"
    rc=0
    # shellcheck disable=SC2086
    "$TOVRIN" $args "$LD/lib.so" >"$LD/out" 2>"$LD/err" || rc=$?
    runs=$((runs + 1))
    what="$layout${args:+ $args}"
    # The conversion's refusals name the file; -r and the rename keep
    # some messages of their own.
    if [ "$rc" -ne 1 ]; then
      fail "$what: status $rc, not 1: $(head -2 "$LD/err")"
    elif ! one_line "$LD/err" || { [[ $args != -[rf]* ]] && [[ $TEXT != "tovrin: "* ]]; }; then
      fail "$what: stderr is not one 'tovrin: ' line: $(head -3 "$LD/err")"
    elif ! cmp -s "$LD/lib.so" "$f"; then
      fail "$what: refused, and the file changed"
    elif ! left_in "$LD" lib.so out err; then
      fail "$what: left $LEFT"
    else
      pass
      [ -n "$args" ] || echo "ok $what: $(cat "$LD/err")"
    fi
  done
done
echo "SUMMARY unreadable layouts: $runs runs, $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"

# ============================================================================
# Metadata the directory, the kernel or the file's holes would change.
# ============================================================================
G_FAILS=$FAILURES
runs=0
META=()
MD=$WORK/meta
mkdir -p "$MD"

# (a) A directory with a default ACL gives every new file in it an ACL.
# The result is the target's file, so it has the ACL the target had: none,
# or exactly its own (not merged with the inherited one).
acl_lines() { getfacl -c "$1" 2>/dev/null | grep -v '^$'; }
if ! command -v setfacl >/dev/null; then
  skip "default ACL: setfacl is not installed (package acl)"
elif ! mkdir -p "$MD/acl" || ! setfacl -d -m u:nobody:rwx "$MD/acl" 2>"$MD/setfacl.err"; then
  skip "default ACL: setfacl refused here ($(head -1 "$MD/setfacl.err"))"
else
  ok=0
  for own in none u:daemon:r--; do
    for mode in "${MODES[@]}"; do
      lib=$MD/acl/lib.so
      rm -f "$lib"
      cp "${INPUT[$mode]}" "$lib"
      setfacl -b "$lib"
      chmod 0644 "$lib"
      [ "$own" = none ] || setfacl -m "$own" "$lib"
      before=$(acl_lines "$lib")
      has_before=$(getfattr --absolute-names -n system.posix_acl_access "$lib" >/dev/null 2>&1 && echo yes || echo no)
      rc=0
      # shellcheck disable=SC2086
      "$TOVRIN" ${ARGS[$mode]} "$lib" >/dev/null 2>"$MD/acl.err" || rc=$?
      runs=$((runs + 1))
      has_after=$(getfattr --absolute-names -n system.posix_acl_access "$lib" >/dev/null 2>&1 && echo yes || echo no)
      what="default ACL in the directory, file ACL $own, $mode"
      if [ "$rc" -ne 0 ]; then
        fail "$what: status $rc: $(head -1 "$MD/acl.err")"
      elif ! cmp -s "$lib" "${REF[$mode]}"; then
        fail "$what: $(damage "$lib" "${REF[$mode]}")"
      elif [ "$(acl_lines "$lib")" != "$before" ] || [ "$has_after" != "$has_before" ]; then
        fail "$what: the ACL was '$(echo "$before" | tr '\n' ' ')', is '$(acl_lines "$lib" | tr '\n' ' ')' (access ACL attribute: $has_before, then $has_after)"
      elif [ "$(stat -c %a "$lib")" != 644 ]; then
        fail "$what: mode 644 became $(stat -c %a "$lib")"
      else
        pass
        ok=$((ok + 1))
      fi
    done
  done
  META+=("default ACL in the directory: the file's own ACL (none, or u:daemon:r--) and mode 644 kept in $ok of 6 runs")
fi

# (b) The in-place path writes into the file, and a write clears the file
# capability and, for a writer without CAP_FSETID, the set-id bits.
if [ "$IS_ROOT" -ne 1 ]; then
  skip "set-id and capabilities in place: the cases need root to prepare"
else
  # Root, a hard-linked 4755 file with a capability.
  if ! command -v setcap >/dev/null; then
    skip "capability in place: setcap is not installed (libcap2-bin)"
  else
    ok=0
    for mode in "${MODES[@]}"; do
      d=$MD/cap.$mode
      mkdir -p "$d"
      cp "${INPUT[$mode]}" "$d/lib.so"
      ln "$d/lib.so" "$d/link.so"
      chmod 4755 "$d/lib.so"
      if ! setcap cap_net_raw+ep "$d/lib.so" 2>"$MD/setcap.err"; then
        skip "capability in place: setcap refused ($(head -1 "$MD/setcap.err"))"
        break
      fi
      rc=0
      # shellcheck disable=SC2086
      "$TOVRIN" ${ARGS[$mode]} "$d/lib.so" >/dev/null 2>"$MD/cap.err" || rc=$?
      runs=$((runs + 1))
      what="4755 with cap_net_raw, hard-linked, $mode"
      if [ "$rc" -ne 0 ]; then
        fail "$what: status $rc: $(head -2 "$MD/cap.err")"
      elif ! cmp -s "$d/link.so" "${REF[$mode]}"; then
        fail "$what: the file edited in place $(damage "$d/link.so" "${REF[$mode]}")"
      elif [ "$(stat -c %a "$d/lib.so")" != 4755 ] || [[ $(getcap "$d/lib.so") != *cap_net_raw=ep* ]]; then
        fail "$what: mode $(stat -c %a "$d/lib.so"), getcap '$(getcap "$d/lib.so")'"
      else
        pass
        ok=$((ok + 1))
      fi
    done
    META+=("in place as root: 4755 and cap_net_raw kept in $ok of 3 modes")
  fi

  # An unprivileged user in a directory it may not write: the tool is
  # copied where that user can run it.
  AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  SD=$(mktemp -d /tmp/tovrin-env.XXXXXX)
  TMPDIRS+=("$SD")
  chmod 755 "$SD"
  cp "$TOVRIN" "$SD/tovrin"
  chmod 755 "$SD/tovrin"
  mkdir "$SD/ro"
  if ! command -v setpriv >/dev/null || ! "${AS_NOBODY[@]}" "$SD/tovrin" --version >/dev/null 2>&1; then
    skip "set-id as nobody: setpriv is missing or nobody cannot run the tool"
  else
    ok=0
    for mode in "${MODES[@]}"; do
      lib=$SD/ro/lib.$mode.so
      cp "${INPUT[$mode]}" "$lib"
      chown 65534:65534 "$lib"
      chmod 4755 "$lib"
      chmod 555 "$SD/ro"
      rc=0
      # shellcheck disable=SC2086
      "${AS_NOBODY[@]}" "$SD/tovrin" ${ARGS[$mode]} "$lib" >/dev/null 2>"$MD/suid.err" || rc=$?
      chmod 755 "$SD/ro"
      runs=$((runs + 1))
      what="nobody's 4755 file in a 0555 directory, as nobody, $mode"
      if [ "$rc" -ne 0 ]; then
        fail "$what: status $rc: $(head -2 "$MD/suid.err")"
      elif ! grep -q "editing it in place" "$MD/suid.err"; then
        fail "$what: not edited in place: $(head -2 "$MD/suid.err")"
      elif ! cmp -s "$lib" "${REF[$mode]}"; then
        fail "$what: $(damage "$lib" "${REF[$mode]}")"
      elif [ "$(stat -c %a "$lib")" != 4755 ]; then
        fail "$what: mode 4755 became $(stat -c %a "$lib")"
      else
        pass
        ok=$((ok + 1))
      fi
    done
    META+=("in place as nobody: 4755 kept in $ok of 3 modes")
    # Set-group-id of a group nobody is not in: a write clears the bit and
    # nobody cannot set it again, so the edit must not start.
    ok=0
    for mode in "${MODES[@]}"; do
      lib=$SD/ro/sgid.$mode.so
      cp "${INPUT[$mode]}" "$lib"
      chown 65534:0 "$lib"
      chmod 2755 "$lib"
      chmod 555 "$SD/ro"
      before=$(digest "$lib")
      rc=0
      # shellcheck disable=SC2086
      "${AS_NOBODY[@]}" "$SD/tovrin" ${ARGS[$mode]} "$lib" >/dev/null 2>"$MD/sgid.err" || rc=$?
      chmod 755 "$SD/ro"
      runs=$((runs + 1))
      what="nobody's 2755 file of group root in a 0555 directory, as nobody, $mode"
      if [ "$rc" -ne 1 ]; then
        fail "$what: status $rc, not 1 (mode now $(stat -c %a "$lib")): $(head -2 "$MD/sgid.err")"
      elif [ "$(digest "$lib")" != "$before" ]; then
        fail "$what: refused, and the file or its mode changed (mode $(stat -c %a "$lib"))"
      else
        pass
        ok=$((ok + 1))
      fi
    done
    META+=("set-group-id of another group, as nobody: refused unchanged in $ok of 3 modes ($(tail -1 "$MD/sgid.err" | sed "s|$SD/||g"))")
  fi
fi

# (c) A sparse input: the new file keeps the hole (64 MiB: a copy that
# writes it out shows as well as with more, and the tool reads the whole
# file).
HOLE=$((64 << 20))
cp "$GNU" "$MD/sparse.so"
truncate -s +$HOLE "$MD/sparse.so"
blocks=$(stat -c %b "$MD/sparse.so")
rc=0
"$TOVRIN" "$MD/sparse.so" >/dev/null 2>"$MD/sparse.err" || rc=$?
runs=$((runs + 1))
ref_size=$(stat -c %s "${REF[convert]}")
after=$(stat -c %b "$MD/sparse.so")
if [ "$rc" -ne 0 ]; then
  fail "sparse input: status $rc: $(head -2 "$MD/sparse.err")"
elif [ "$after" -gt $((blocks + 2048)) ]; then
  fail "sparse input: $blocks blocks of 512 bytes before, $after after: the hole was written out"
elif [ "$(stat -c %s "$MD/sparse.so")" -ne $((ref_size + HOLE)) ] ||
     ! cmp -s -n "$ref_size" "$MD/sparse.so" "${REF[convert]}" ||
     ! cmp -s -i "$ref_size:0" -n "$HOLE" "$MD/sparse.so" /dev/zero; then
  fail "sparse input: the result is not the converted library followed by the hole's zeros"
else
  pass
fi
META+=("sparse input with a 64 MiB hole: $blocks blocks of 512 bytes before, $after after")
echo "SUMMARY metadata: $runs runs, $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far; checked:"
printf '  %s\n' "${META[@]}"

# ============================================================================
# File names with a newline and an escape sequence: every message naming
# the file is one line, the bytes written as \xNN.
# ============================================================================
G_FAILS=$FAILURES
runs=0
ND=$WORK/names
mkdir -p "$ND"
BAD=$'bad\nname\e[31m.so'
printf 'not an ELF file\n' >"$ND/text$BAD"
cp "$GNU" "$ND/linked$BAD"
ln "$ND/linked$BAD" "$ND/other.so"
cp "$GNU" "$ND/gnu.so"
# Each row: the status wanted, then the arguments.
NAME_CASES=(
  "1|$ND/missing$BAD"
  "1|-l|$ND/missing$BAD"
  "1|-r|$ND/missing$BAD"
  "1|$ND/text$BAD"
  "1|-l|$ND/text$BAD"
  "1|--check|$ND/text$BAD"
  "1|-f|fn_1|-t|gn_1|$ND/text$BAD"
  "0|$ND/linked$BAD"
  "1|-o|$ND/nodir$BAD/out.so|$ND/gnu.so"
)
for row in "${NAME_CASES[@]}"; do
  IFS='|' read -r -d '' -a words < <(printf '%s' "$row") || true
  want=${words[0]}
  words=("${words[@]:1}")
  rc=0
  "$TOVRIN" "${words[@]}" >/dev/null 2>"$ND/err" || rc=$?
  runs=$((runs + 1))
  what=$(printf '%s ' "${words[@]}" | sed "s|$ND/||g" | cat -v | tr '\n' '|')
  if [ "$rc" -ne "$want" ]; then
    fail "$what: status $rc, not $want: $(cat -v "$ND/err" | head -3)"
  elif ! one_line "$ND/err"; then
    fail "$what: stderr is $(wc -l <"$ND/err") lines: $(cat -v "$ND/err" | tr '\n' '|')"
  elif grep -q $'\e' "$ND/err"; then
    fail "$what: stderr holds a raw ESC byte: $(cat -v "$ND/err")"
  elif ! grep -qF '\x0a' "$ND/err" || ! grep -qF '\x1b' "$ND/err"; then
    fail "$what: stderr does not show the name's bytes as \\x0a and \\x1b: $(cat -v "$ND/err")"
  else
    pass
  fi
done
echo "SUMMARY names with control bytes: $runs runs, $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far; e.g. $(cat -v "$ND/err" | tr '\n' '|')"

echo "$SKIPS cases skipped; ${SECONDS}s in all"
finish
