#!/usr/bin/env bash
# Other processes acting on the same file while tovrin edits it:
#   - two edits at once: two renames on one file, a conversion beside a
#     rename, and two renames in place (a second hard link): every run ends
#     with status 0 and both edits in the file;
#   - the target changed under the edit: a newer library moved over it, or
#     content written into the old inode (a copy over it, an append, a
#     truncation): the tool refuses with one line and leaves the newer
#     content as it is;
#   - several files in one run, all staged before any is installed: the
#     middle one changed meanwhile is refused and left, the others done; a
#     failed fsync of one result or of the directory;
#   - the input truncated while the tool reads it through its mapping: a
#     refusal with one line, never a signal, nothing installed, nothing left;
#   - the target's directory moved away and replaced by a symbolic link to
#     another directory: the other directory is not touched;
#   - SIGINT, SIGTERM and SIGHUP on a file system without O_TMPFILE, where
#     the new file has a name from its start: nothing is left beside the
#     target, which is the original or the whole result;
#   - one file under two names in one run (the same path, ./, a symbolic
#     link, hard links): one edit, one result line, no hang;
#   - two runs over the same 40 files in opposite orders: both end, and
#     every file holds both edits;
#   - SIGINT and SIGTERM into a run over 2,000 files after an edit in place
#     and after a first batch: the run stops within a second, and what was
#     installed stays.
# The races that matter are made certain rather than waited for: strace
# stops the tool with SIGSTOP at a chosen system call (the hold), the other
# process acts, and SIGCONT lets the tool go on.  The hold is found in a
# trace of an undisturbed run of the same edit ("the fsync before the
# rename", "the call after the input is mapped"), so it follows the tool's
# sequence of calls.  Runs without a hold check the interleavings that come
# by themselves.  One summary line per group; the whole-suite
# skip (77) is for a machine without an x86-64 gcc and GNU ld.
source "$(dirname "$0")/support/common.sh" "$@"

SKIPS=0
skip() { echo "SKIP: $*"; SKIPS=$((SKIPS + 1)); }

# Whatever outlives a failed check is undone on exit: the runs not yet
# waited for (stopped or waiting), and mounts.  Only by this shell: a
# background job that a signal ends before it has started the tool runs
# the EXIT trap too.
PIDS=()
MOUNTS=()
MAIN_SHELL=$BASHPID
cleanup() {
  local p
  [ "$BASHPID" = "$MAIN_SHELL" ] || return 0
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${MOUNTS[@]}"; do umount "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# forget PID...: PID has been waited for, and is not to be killed on exit.
forget() {
  local p q keep=()
  for p in "${PIDS[@]}"; do
    for q in "$@"; do [ "$p" = "$q" ] && continue 2; done
    keep+=("$p")
  done
  PIDS=("${keep[@]}")
}

if ! toolchain_ready x86_64-gcc-bfd; then
  echo "SKIP: every case here loads x86-64 libraries built by gcc with GNU ld"
  exit 77
fi
LOADCHECK=$WORK/loadcheck.x86_64-gcc-bfd

# strace must be able to trace the tool itself: a wrapper script that runs
# it under an emulator would have strace see the emulator's calls.
HOLD_NONE=
if ! command -v strace >/dev/null; then
  HOLD_NONE="strace is not installed"
elif [ "$(head -c4 "$TOVRIN" | od -An -tx1 | tr -d ' \n')" != 7f454c46 ]; then
  HOLD_NONE="the tool under test runs through $TOVRIN, which is no ELF program for strace to stop"
elif ! strace -f -o /dev/null true 2>"$WORK/strace.err"; then
  HOLD_NONE="strace cannot trace here ($(head -1 "$WORK/strace.err"))"
fi
[ -z "$HOLD_NONE" ] || echo "SKIP: every held run: $HOLD_NONE"

# The POSIX file layer (TOVRIN_IO=posix in its build's tests) renames its
# new file over the target without an exchange of names, and installs each
# file as soon as it is done: a change between its last check and its
# rename is not caught, and there is no batch to hold between its staging
# and its renames.  The groups that hold a run there do not apply to it.
PLAIN=
[ "${TOVRIN_IO:-}" != posix ] ||
  PLAIN="the POSIX file layer renames without an exchange of names and stages no batch"

# --- Fixtures.  SMALL: a GNU-only library of 8 functions whose conversion
# fits in its padding; MANY: 300 functions, whose conversion grows the file;
# NEWER: another library, what a package update would move over the target.
FIX=$WORK/fixtures
mkdir -p "$FIX"
SMALL=$FIX/small.so
MANY=$FIX/many.so
NEWER=$FIX/newer.so
build_lib x86_64-gcc-bfd 8 "$SMALL" -Wl,--hash-style=gnu
build_lib x86_64-gcc-bfd 300 "$MANY" -Wl,--hash-style=gnu
build_lib x86_64-gcc-bfd 9 "$NEWER" -Wl,--hash-style=gnu
# renamed_manifest MANIFEST NAME...: MANIFEST after each fn_I of NAME...
# is renamed gn_I.  SMALL.one is SMALL's after fn_1 -> gn_1, SMALL.both
# after that and fn_2 -> gn_2.
renamed_manifest() {
  local man=$1 sedargs=() name
  shift
  for name in "$@"; do sedargs+=(-e "s/^fn_${name#fn_} /gn_${name#fn_} /"); done
  sed "${sedargs[@]}" "$man"
  for name in "$@"; do echo "! $name"; done
}
renamed_manifest "$SMALL.manifest" fn_1 >"$SMALL.one"
renamed_manifest "$SMALL.manifest" fn_1 fn_2 >"$SMALL.both"

# The result of each edit of SMALL, made with -o: what a run must leave
# when it was not disturbed.
declare -A REF
for mode in convert rename; do
  args=
  [ "$mode" = rename ] && args="-f fn_1 -t gn_1"
  REF[$mode]=$FIX/small.$mode.result
  # shellcheck disable=SC2086  # args is a list of words
  if ! "$TOVRIN" -q $args -o "${REF[$mode]}" "$SMALL" >"$FIX/ref.err" 2>&1; then
    echo "FAIL: the reference $mode of $SMALL: $(head -1 "$FIX/ref.err"); every case compares with it"
    exit 1
  fi
done
check_loads x86_64-gcc-bfd "${REF[convert]}" "$SMALL.manifest"
check_loads x86_64-gcc-bfd "${REF[rename]}" "$SMALL.one"
echo "fixtures built in ${SECONDS}s"

# leftovers DIR NAME...: whether DIR holds anything besides NAME... (a
# temporary file left behind shows up here); if so LEFT lists it.  Only
# builtins: it runs after every one of hundreds of runs.
leftovers() {
  local dir=$1 f n k keep
  shift
  LEFT=
  for f in "$dir"/* "$dir"/.*; do
    n=${f##*/}
    [[ $n == . || $n == .. ]] && continue
    [ -e "$f" ] || [ -L "$f" ] || continue
    keep=0
    for k in "$@"; do [ "$n" = "$k" ] && keep=1; done
    [ "$keep" = 1 ] || LEFT+="$n "
  done
  [ -n "$LEFT" ]
}

# one_line FILE: whether FILE is exactly one line; LINE is its text (any
# lines joined by " | "), for a message.
one_line() {
  local all=
  IFS= read -r -d '' all <"$1" || true
  LINE=${all%$'\n'}
  LINE=${LINE//$'\n'/ | }
  [[ -n $all && $all == *$'\n' && ${all%$'\n'} != *$'\n'* ]]
}

# nap SECONDS: sleeps without starting a process (the polls below run
# thousands of times, and a machine running other suites makes every
# process start cost milliseconds): a read that times out on a FIFO that
# nothing writes to.
mkfifo "$WORK/never"
exec {NEVER}<>"$WORK/never"
nap() { read -r -t "$1" -u "$NEVER" _ || true; }

# ended PID: whether process PID (a child of this shell) has exited; a
# zombie that has not been waited for has.
ended() {
  local st
  read -r st 2>/dev/null <"/proc/$1/stat" || return 0
  st=${st##*) }
  [ "${st%% *}" = Z ]
}

# settled PID: waits, at most 3 s, until the run PID has exited or sleeps
# in a system call, as a run does while it waits for another's lock.
settled() {
  local pid=$1 i st comm
  for ((i = 0; i < 600; i++)); do
    ended "$pid" && return 0
    read -r st 2>/dev/null <"/proc/$pid/stat" || return 0
    read -r comm 2>/dev/null <"/proc/$pid/comm" || return 0
    st=${st##*) }
    if [ "$comm" != bash ] && [ "${st%% *}" = S ]; then return 0; fi
    nap 0.005
  done
}

# ============================================================================
# Holds.  hold_point TRACE KIND NAME reads an strace -f log of a whole run
# on a file named NAME and prints "SYSCALL N": the tool is to be stopped at
# its Nth call of SYSCALL.  strace stops it there with SIGSTOP: everything
# before that call is done, nothing after it (the call itself either ends
# first, as fsync does, or is interrupted and made again on SIGCONT).
# KIND:
#   after-open  the call after the one that opened NAME;
#   before-reopen  the call before the first open, after NAME was opened,
#               of NAME's directory or of NAME again;
#   after-map   the call after NAME was mapped MAP_SHARED;
#   copy        the first copy_file_range: nothing copied yet;
#   copied      the call after the last copy_file_range: all copied, and
#               the mapping still to be read for the edit and its check;
#   named       the call after the hidden .NAME.tovrin-XXXXXX was created;
#   commit      the last fsync before the rename onto NAME; in place, the
#               first write into the file;
#   before-rename  the call before the first rename onto NAME: whatever the
#               tool checks before it renames has been checked.
# Prints nothing when the run made no such call.
# ============================================================================
hold_point() {
  awk -v kind="$2" -v name="$3" '
    {
      sub(/^[0-9]+ +/, "")
      if ($0 ~ /^(---|\+\+\+)/) next
      c = $0
      sub(/\(.*/, "", c)
      n++
      call[n] = c
      line[n] = $0
      seen[c]++
      nth[n] = seen[c]
    }
    function fd_of(i,   r) { r = line[i]; sub(/.*= /, "", r); return r }
    function names(i, s) { return index(line[i], "\"" s "\"") || index(line[i], "/" s "\"") }
    END {
      for (i = 1; i <= n; i++)
        if (call[i] ~ /^open(at)?$/ && names(i, name) && line[i] !~ /O_DIRECTORY/ && fd_of(i) ~ /^[0-9]+$/) {
          open = i
          break
        }
      pick = 0
      if (kind == "after-open" && open) pick = open + 1
      if (kind == "before-reopen" && open)
        for (i = open + 1; i <= n && !pick; i++)
          if (call[i] ~ /^open(at)?$/ && (line[i] ~ /O_DIRECTORY/ || names(i, name))) pick = i - 1
      if (kind == "after-map" && open)
        for (i = open + 1; i <= n && !pick; i++)
          if (call[i] ~ /^mmap2?$/ && index(line[i], "MAP_SHARED, " fd_of(open) ", ")) pick = i + 1
      if (kind == "copy")
        for (i = 1; i <= n && !pick; i++)
          if (call[i] == "copy_file_range") pick = i
      if (kind == "copied")
        for (i = n; i > 0 && !pick; i--)
          if (call[i] == "copy_file_range") pick = i + 1
      if (kind == "named")
        for (i = 1; i <= n && !pick; i++)
          if (call[i] ~ /^open(at)?$/ && index(line[i], "\"." name ".tovrin-") && line[i] ~ /O_CREAT/) pick = i + 1
      for (i = 1; i <= n; i++)
        if (call[i] ~ /^rename(at2?)?$/ && index(line[i], "\"" name "\"")) { r = i; break }
      if (kind == "before-rename" && r) pick = r - 1
      if (kind == "commit") {
        if (r) {
          for (i = r - 1; i > 0 && !pick; i--)
            if (call[i] ~ /^f(data)?sync$/) pick = i
        } else if (open) {
          for (i = open + 1; i <= n && !pick; i++)
            if (call[i] ~ /^pwrite(64|v|v2)?$/) pick = i
            else if (call[i] == "write" && line[i] !~ /^write\([012],/) pick = i
        }
      }
      if (pick && pick <= n) print call[pick], nth[pick]
    }' "$1"
}

# discover KIND SETUP ARGS...: sets HOLD to the hold KIND for the tool run
# with ARGS on a file laid out by SETUP DIR (which sets TARGET), as
# hold_point gives it from a traced run; fails, with the reason in HOLD,
# when that run makes no such call.
discover() {
  local kind=$1 setup=$2 dir
  shift 2
  dir=$(mktemp -d "$WORK/discover.XXXXXX")
  $setup "$dir"
  strace -f -o "$dir/trace" "$TOVRIN" "$@" "$TARGET" >"$dir/out" 2>"$dir/err" || true
  HOLD=$(hold_point "$dir/trace" "$kind" "${TARGET##*/}")
  if [ -z "$HOLD" ]; then
    HOLD="no '$kind' point in a traced run of: tovrin $* (trace kept in $dir)"
    return 1
  fi
  rm -rf "$dir"
}

# held_start HOLD LOG OUT ERR ARGS...: starts the tool with ARGS in the
# background under strace, which stops it with SIGSTOP at system call HOLD
# ("SYSCALL N"), through HOLD_PREFIX if set.  SPID is strace's pid; the
# tool's exit status is strace's.
HOLD_PREFIX=()
held_start() {
  local hold=$1 log=$2 out=$3 err=$4
  shift 4
  local sc=${hold% *} n=${hold#* }
  # A log left by an earlier run would show its stop.
  rm -f "$log"
  "${HOLD_PREFIX[@]}" strace -f -o "$log" -e trace="$sc" -e inject="$sc:signal=SIGSTOP:when=$n" "$TOVRIN" "$@" >"$out" 2>"$err" &
  SPID=$!
  PIDS+=("$SPID")
}

# held_wait LOG: waits until the tool of the last held_start is stopped at
# its hold, and sets HELD to its pid; fails when the run ended without
# reaching it, or after 20 s.
held_wait() {
  local log=$1 i l
  HELD=
  for ((i = 0; i < 4000; i++)); do
    if [ -s "$log" ]; then
      while read -r l; do
        if [[ $l == *"--- stopped by SIGSTOP ---"* ]]; then
          HELD=${l%% *}
          PIDS+=("$HELD")
          return 0
        fi
      done <"$log"
    fi
    ended "$SPID" && return 1
    nap 0.005
  done
  return 1
}

# release: lets the held tool go on, and sets RC to its exit status.  A run
# in the background besides it, if any, is waited for by the caller.
release() {
  kill -CONT "$HELD" 2>/dev/null || true
  RC=0
  { wait "$SPID"; } 2>/dev/null || RC=$?
  forget "$SPID" "$HELD"
}

# held_edit WHAT DIR ACTION ARGS...: runs the tool with ARGS, held at $HOLD,
# runs the command ACTION while it is stopped there, and lets it go on (RC
# is its status); fails, and returns 1, when the run never reached its hold.
held_edit() {
  local what=$1 dir=$2 action=$3
  shift 3
  held_start "$HOLD" "$dir.trace" "$dir.out" "$dir.err" "$@"
  if ! held_wait "$dir.trace"; then
    fail "$what: the run never reached its hold"
    wait "$SPID" || true; forget "$SPID"
    return 1
  fi
  $action
  release
}

# snapshot DIR: keeps the target as another process left it, as
# DIR.expected, and its inode, as INO; untouched DIR: whether it still is.
snapshot() { cp "$TARGET" "$1.expected" && INO=$(stat -c %i "$TARGET"); }
untouched() { cmp -s "$TARGET" "$1.expected" && [ "$(stat -c %i "$TARGET")" = "$INO" ]; }

# ============================================================================
# Two edits at once.  Each run starts two edits of one file: either both
# free, or the first held right before it installs its result while the
# second starts and either finishes (then it read what the first had read,
# and one edit is lost) or waits for the first.  Both must end with status
# 0, and the file must load with both edits in it.
# ============================================================================

# setup_plain DIR / setup_linked DIR: TARGET=DIR/lib.so, a copy of SMALL;
# linked gives it a second name, DIR/other.so, so that it is edited in
# place.  The copy is written into the file already there, if any: the
# runs of a group reuse one directory, and the links stay.
setup_plain() { TARGET=$1/lib.so; cp "$SMALL" "$TARGET"; }
setup_linked() { setup_plain "$1"; [ "$1/other.so" -ef "$TARGET" ] || ln -f "$TARGET" "$1/other.so"; }

# check_stderr WHAT SETUP ERR: a run that succeeded said nothing on the
# new-file path, and the one warning in place.
check_stderr() {
  if [ "$2" = setup_linked ]; then
    if ! one_line "$3" || [[ $LINE != *": has 2 hard links: editing it in place"* ]]; then
      fail "$1: stderr is not the one in-place warning: $LINE"
    fi
  elif [ -s "$3" ]; then
    one_line "$3" || true
    fail "$1: stderr: $LINE"
  fi
}

# race_group LABEL RUNS SETUP A B MANIFEST HOLDS...: RUNS runs of the edits
# with arguments A and B at once on a file laid out by SETUP, taking HOLDS
# in turn: "free" (started together, in turns A first and B first),
# "held-a" (A held, B started), "held-b" (B held, A started).  The result
# must satisfy MANIFEST.  Prints the group's summary.
race_group() {
  local label=$1 runs=$2 setup=$3 a=$4 b=$5 man=$6
  shift 6
  local holds=("$@") g_fails=$FAILURES lost=0 status=0 broken=0 left=0 nheld=0 r_fails
  local i how first second hold hold_a='' hold_b='' pf ps rcf rcs e1 names what
  local dir=$WORK/race.${label// /-} logs=$WORK/race.${label// /-}.logs
  names=(lib.so)
  [ "$setup" = setup_linked ] && names+=(other.so)
  mkdir -p "$dir" "$logs"
  if [ -n "$HOLD_NONE" ]; then
    skip "$label, held runs: $HOLD_NONE"
    holds=(free)
  fi
  # The holds, found once: each edit's last step before it installs.
  if [[ " ${holds[*]} " == *" held-a "* ]]; then
    # shellcheck disable=SC2086  # the arguments are a list of words
    discover commit "$setup" -q $a || { fail "$label: $HOLD"; return; }
    hold_a=$HOLD
  fi
  if [[ " ${holds[*]} " == *" held-b "* ]]; then
    # shellcheck disable=SC2086
    discover commit "$setup" -q $b || { fail "$label: $HOLD"; return; }
    hold_b=$HOLD
  fi
  for ((i = 0; i < runs; i++)); do
    r_fails=$FAILURES
    how=${holds[i % ${#holds[@]}]}
    $setup "$dir"
    if [ "$how" = held-b ] || { [ "$how" = free ] && ((i / ${#holds[@]} % 2)); }; then
      first=$b second=$a hold=$hold_b
    else
      first=$a second=$b hold=$hold_a
    fi
    what="$label run $i ($how: '$first', then '$second')"
    if [ "$how" = free ]; then
      # shellcheck disable=SC2086
      "$TOVRIN" -q $first "$TARGET" >"$logs/$i.1.out" 2>"$logs/$i.1.err" &
      pf=$!
      # shellcheck disable=SC2086
      "$TOVRIN" -q $second "$TARGET" >"$logs/$i.2.out" 2>"$logs/$i.2.err" &
      ps=$!
      rcf=0; wait "$pf" || rcf=$?
      rcs=0; wait "$ps" || rcs=$?
    else
      nheld=$((nheld + 1))
      # shellcheck disable=SC2086
      held_start "$hold" "$logs/$i.trace" "$logs/$i.1.out" "$logs/$i.1.err" -q $first "$TARGET"
      if ! held_wait "$logs/$i.trace"; then
        fail "$what: the first edit never reached its hold ($hold)"
        wait "$SPID" || true; forget "$SPID"
        continue
      fi
      # shellcheck disable=SC2086
      "$TOVRIN" -q $second "$TARGET" >"$logs/$i.2.out" 2>"$logs/$i.2.err" &
      ps=$!
      PIDS+=("$ps")
      settled "$ps"
      release
      rcf=$RC
      rcs=0; wait "$ps" || rcs=$?
      forget "$ps"
    fi
    if [ "$rcf" -ne 0 ] || [ "$rcs" -ne 0 ]; then
      status=$((status + 1))
      one_line "$logs/$i.1.err" || true
      e1=$LINE
      one_line "$logs/$i.2.err" || true
      fail "$what: status $rcf and $rcs; stderr '$e1' and '$LINE'"
    else
      check_stderr "$what, first" "$setup" "$logs/$i.1.err"
      check_stderr "$what, second" "$setup" "$logs/$i.2.err"
    fi
    if "$LOADCHECK" "$TARGET" "$man" >"$logs/$i.check" 2>&1; then
      :
    elif grep -q '^FAIL gn_[0-9]* does not resolve\|^FAIL fn_[0-9]* resolves' "$logs/$i.check"; then
      lost=$((lost + 1))
      fail "$what: an edit was lost: $(grep '^FAIL' "$logs/$i.check" | head -2 | tr '\n' ' ')"
    else
      broken=$((broken + 1))
      fail "$what: the result does not load: $(head -2 "$logs/$i.check" | tr '\n' ' ')"
    fi
    if [ "$setup" = setup_linked ] && ! [ "$dir/lib.so" -ef "$dir/other.so" ]; then
      fail "$what: lib.so and other.so are no longer one file"
    fi
    if leftovers "$dir" "${names[@]}"; then
      left=$((left + 1))
      fail "$what: left $LEFT"
      for e1 in $LEFT; do mv "$dir/$e1" "$logs/$i.$e1"; done
    fi
    # The file of a failed run is kept beside its logs.
    [ "$FAILURES" -eq "$r_fails" ] || cp "$TARGET" "$logs/$i.lib.so"
  done
  if [ "$FAILURES" -eq "$g_fails" ]; then
    pass
    rm -rf "$dir" "$logs"
  fi
  echo "SUMMARY $label: $runs runs ($nheld with the first edit held before its install), $lost lost, $status wrong status, $broken broken, $left left files; $((FAILURES - g_fails)) failures; ${SECONDS}s so far"
}

race_group "concurrent renames" 100 setup_plain "-f fn_1 -t gn_1" "-f fn_2 -t gn_2" "$SMALL.both" free held-a
race_group "conversion beside a rename" 30 setup_plain "" "-f fn_1 -t gn_1" "$SMALL.one" free held-a held-b
race_group "concurrent renames in place" 30 setup_linked "-f fn_1 -t gn_1" "-f fn_2 -t gn_2" "$SMALL.both" free held-a

# ============================================================================
# The target changed under the edit.  The tool is held after it synced its
# result, and again at the call right before its rename, when whatever it
# checks first has been checked; meanwhile the target is replaced by a
# newer library (a new inode moved over it), or the old inode is written (a
# copy over it, an append, a truncation).  The tool must then refuse with
# status 1 and its one line, remove its new file, and leave the target as
# the other process made it.  Each edit (convert, -r, rename), on a library
# whose conversion fits in its padding, and held after the sync on one
# whose conversion grows it.
# ============================================================================
if [ -n "$HOLD_NONE" ]; then
  skip "target changed during the edit: $HOLD_NONE"
elif [ -n "$PLAIN" ]; then
  skip "target changed during the edit: $PLAIN"
else
  G_FAILS=$FAILURES
  runs=0 lost=0 status=0 message=0 left=0
  declare -A EDIT_ARGS=([convert]="" [rehash]="-r" [rename]="-f fn_1 -t gn_1")
  change_target() {
    case $change in
      replace) cp "$NEWER" "$dir/lib.so.new" && mv "$dir/lib.so.new" "$TARGET" ;;
      overwrite) cp "$NEWER" "$TARGET" ;;
      append) printf 'appended by another process\n' >>"$TARGET" ;;
      truncate) truncate -s $(($(stat -c %s "$TARGET") / 2)) "$TARGET" ;;
    esac
    snapshot "$dir"
  }
  for row in "$SMALL commit" "$MANY commit" "$SMALL before-rename"; do
    lib=${row% *} kind=${row#* }
    setup_lib() { TARGET=$1/lib.so; cp "$lib" "$TARGET"; }
    for mode in convert rehash rename; do
      # shellcheck disable=SC2086
      if ! discover "$kind" setup_lib -q ${EDIT_ARGS[$mode]}; then
        fail "changed, $mode of ${lib##*/} at $kind: $HOLD"
        continue
      fi
      for change in replace overwrite append truncate; do
        runs=$((runs + 1))
        dir=$WORK/changed/${lib##*/}.$kind.$mode.$change
        mkdir -p "$dir"
        setup_lib "$dir"
        what="changed: $change during $mode of ${lib##*/} (held at $kind, $HOLD)"
        # shellcheck disable=SC2086
        held_edit "$what" "$dir" change_target -q ${EDIT_ARGS[$mode]} "$TARGET" || continue
        if [ "$RC" -ne 1 ]; then
          status=$((status + 1))
          one_line "$dir.err" || true
          fail "$what: status $RC, not 1; stderr: $LINE"
        elif ! one_line "$dir.err" || [ "$LINE" != "tovrin: $TARGET: changed while it was being edited; nothing written" ]; then
          message=$((message + 1))
          fail "$what: stderr is not 'tovrin: $TARGET: changed while it was being edited; nothing written': $LINE"
        fi
        if ! untouched "$dir"; then
          lost=$((lost + 1))
          fail "$what: the other process's file was replaced or written (status $RC; now $(stat -c %s "$TARGET") bytes, $(has_dyn "$TARGET" HASH && echo with || echo without) DT_HASH)"
        fi
        if leftovers "$dir" lib.so; then
          left=$((left + 1))
          fail "$what: left $LEFT"
        fi
      done
    done
  done
  if [ "$FAILURES" -eq "$G_FAILS" ]; then pass; rm -rf "$WORK/changed"; fi
  echo "SUMMARY changed during the edit: $runs runs (replaced, overwritten, appended, truncated; convert, -r, rename; held after the sync and before the rename), $lost newer content lost, $status wrong status, $message wrong message, $left left files; $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"
fi

# ============================================================================
# Several files in one run.  Their results are all written before any is
# installed, so the window between a file's check and its rename is open
# while the others are edited.  The run is held at its first fsync, when
# every result is staged and none installed; meanwhile the middle file is
# replaced or written.  That file must be refused with its one line and
# left as the other process made it; the files before and after it are
# converted, load, and say their lines in their order.
# ============================================================================
if [ -n "$HOLD_NONE" ]; then
  skip "a file of several changed during the run: $HOLD_NONE"
elif [ -n "$PLAIN" ]; then
  skip "a file of several changed during the run: $PLAIN"
else
  G_FAILS=$FAILURES
  runs=0
  for change in replace overwrite append truncate; do
    runs=$((runs + 1))
    dir=$WORK/batch/$change
    mkdir -p "$dir"
    cp "$SMALL" "$dir/a.so"; cp "$MANY" "$dir/lib.so"; cp "$SMALL" "$dir/c.so"
    TARGET=$dir/lib.so
    what="several files: $change of the middle one while all are staged"
    HOLD="fsync 1"
    staged_none() {
      cmp -s "$dir/a.so" "$SMALL" || fail "$what: a.so was installed before the batch was durable"
      change_target
    }
    held_edit "$what" "$dir" staged_none "$dir/a.so" "$TARGET" "$dir/c.so" || continue
    expected="tovrin: $TARGET: changed while it was being edited; nothing written"
    if [ "$RC" -ne 1 ] || ! one_line "$dir.err" || [ "$LINE" != "$expected" ]; then
      one_line "$dir.err" || true
      fail "$what: status $RC, stderr '$LINE'; expected 1 and '$expected'"
    fi
    untouched "$dir" || fail "$what: the other process's file was replaced or written"
    for f in a c; do
      "$LOADCHECK" "$dir/$f.so" "$SMALL.manifest" >"$dir.$f.check" 2>&1 ||
        fail "$what: $f.so does not load: $(head -2 "$dir.$f.check" | tr '\n' ' ')"
    done
    got=$(grep -c '' "$dir.out")
    if [ "$(sed -n 1p "$dir.out")" != "$dir/a.so: ** Find GNU style hash, convert to SysV." ] ||
      [ "$(sed -n 3p "$dir.out")" != "$dir/c.so: ** Find GNU style hash, convert to SysV." ] || [ "$got" != 4 ]; then
      fail "$what: stdout is not a.so's two lines then c.so's: $(tr '\n' '|' <"$dir.out")"
    fi
    leftovers "$dir" a.so lib.so c.so && fail "$what: left $LEFT"
  done
  # The sync of a result fails (its fsync is the second of the run): that
  # file is refused and left; the sync of the directory fails (the fourth):
  # every file is installed and says that its directory is not synced.
  for row in "2 lib" "4 a lib c"; do
    runs=$((runs + 1))
    n=${row%% *} who=${row#* }
    dir=$WORK/batch/fsync$n
    mkdir -p "$dir"
    cp "$SMALL" "$dir/a.so"; cp "$MANY" "$dir/lib.so"; cp "$SMALL" "$dir/c.so"
    what="several files: fsync $n fails"
    rc=0
    strace -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when="$n" "$TOVRIN" -q \
      "$dir/a.so" "$dir/lib.so" "$dir/c.so" >"$dir.out" 2>"$dir.err" || rc=$?
    expected=
    for f in $who; do
      if [ "$n" = 2 ]; then
        expected+="tovrin: $dir/$f.so: cannot write the new file (Input/output error)"$'\n'
      else
        expected+="tovrin: $dir/$f.so: the file is replaced, but its directory cannot be synced (Input/output error)"$'\n'
      fi
    done
    [ "$rc" = 1 ] && [ "$(cat "$dir.err")"$'\n' = "$expected" ] ||
      fail "$what: status $rc, stderr '$(tr '\n' '|' <"$dir.err")'; expected 1 and '$(tr '\n' '|' <<<"$expected")'"
    for f in a lib c; do
      if [ "$n" = 2 ] && [ "$f" = lib ]; then
        cmp -s "$dir/lib.so" "$MANY" || fail "$what: lib.so changed although its result could not be synced"
      elif ! has_dyn "$dir/$f.so" HASH; then
        fail "$what: $f.so was not converted"
      fi
    done
    leftovers "$dir" a.so lib.so c.so && fail "$what: left $LEFT"
  done
  if [ "$FAILURES" -eq "$G_FAILS" ]; then pass; rm -rf "$WORK/batch"; fi
  echo "SUMMARY a file of several changed during the run, or its sync failed: $runs runs (replaced, overwritten, appended, truncated; the file's and the directory's fsync failed); $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"
fi

# ============================================================================
# The input truncated while the tool reads it through its shared mapping:
# right after it was mapped, before it is copied into the new file, once
# it is copied (the edit and its check still read the mapping: a page cut
# off there is a SIGBUS unless the tool handles it), and after the result
# was synced; to nothing, to its ELF header alone and to half its size.
# Each must give status 1 and one line (no signal), the truncated file
# untouched, nothing left.
# ============================================================================
if [ -n "$HOLD_NONE" ]; then
  skip "input truncated during the edit: $HOLD_NONE"
else
  G_FAILS=$FAILURES
  runs=0 signals=0 status=0 replaced=0 left=0
  shrink_target() { truncate -s "$size" "$TARGET" && snapshot "$dir"; }
  kinds="after-map copy copied commit"
  if [ -n "$PLAIN" ]; then
    kinds="after-map commit"
    skip "input truncated at copy and copied: the POSIX file layer copies nothing into its new file before the commit"
  fi
  for kind in $kinds; do
    if ! discover "$kind" setup_plain -q; then
      fail "truncated at $kind: $HOLD"
      continue
    fi
    for size in 0 64 half; do
      runs=$((runs + 1))
      dir=$WORK/shrink/$kind.$size
      mkdir -p "$dir"
      setup_plain "$dir"
      [ "$size" = half ] && size=$(($(stat -c %s "$TARGET") / 2))
      what="truncated to $size bytes at $kind ($HOLD)"
      held_edit "$what" "$dir" shrink_target -q "$TARGET" || continue
      one_line "$dir.err" && got=1 || got=0
      if [ "$RC" -ge 128 ]; then
        signals=$((signals + 1))
        fail "$what: killed by SIG$(kill -l $((RC - 128)))"
      elif [ "$RC" -ne 1 ] || [ "$got" = 0 ]; then
        status=$((status + 1))
        fail "$what: status $RC, stderr '$LINE': not 1 and one line"
      else
        echo "ok $what: $LINE"
      fi
      if ! untouched "$dir"; then
        replaced=$((replaced + 1))
        fail "$what: the target was replaced or written (now $(stat -c %s "$TARGET") bytes)"
      fi
      if leftovers "$dir" lib.so; then
        left=$((left + 1))
        fail "$what: left $LEFT"
      fi
    done
  done
  if [ "$FAILURES" -eq "$G_FAILS" ]; then pass; rm -rf "$WORK/shrink"; fi
  echo "SUMMARY input truncated during the edit: $runs runs, $signals signals, $status wrong status, $replaced replaced, $left left files; $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"
fi

# ============================================================================
# The directory swapped: the tool runs on X/sub/lib.so; while it is held,
# X/sub is moved to X/sub.old and X/sub made a symbolic link to Y, which
# holds another lib.so.  The tool must go on in the directory it opened, or
# refuse; Y must not be touched.  Held right after the target was opened,
# right before it or its directory is opened again, if it is (a tool that
# looks either up by name again would make its new file in Y, or write
# into Y's file), and right before the install; on the new-file path and
# in place.
# ============================================================================
if [ -n "$HOLD_NONE" ]; then
  skip "directory swapped during the edit: $HOLD_NONE"
else
  G_FAILS=$FAILURES
  runs=0 touched=0 wrong=0 na=0
  swap_dirs() { mv "$dir/X/sub" "$dir/X/sub.old" && ln -s "$dir/Y" "$dir/X/sub"; }
  setup_sub() { mkdir -p "$1/X/sub" "$1/Y" && cp "$NEWER" "$1/Y/lib.so" && setup_plain "$1/X/sub"; }
  setup_sub_linked() { mkdir -p "$1/X/sub" "$1/Y" && cp "$NEWER" "$1/Y/lib.so" && setup_linked "$1/X/sub"; }
  for row in "convert|setup_sub||convert" "rename|setup_sub|-f fn_1 -t gn_1|rename" \
             "rename in place|setup_sub_linked|-f fn_1 -t gn_1|rename"; do
    IFS='|' read -r label setup args ref <<<"$row"
    names=(lib.so)
    [ "$setup" = setup_sub_linked ] && names+=(other.so)
    for kind in after-open before-reopen commit; do
      # shellcheck disable=SC2086
      if ! discover "$kind" "$setup" -q $args; then
        if [ "$kind" = before-reopen ]; then
          na=$((na + 1))
          echo "directory swapped, $label: neither the file nor its directory is opened again"
        else
          fail "directory swapped, $label at $kind: $HOLD"
        fi
        continue
      fi
      runs=$((runs + 1))
      r_fails=$FAILURES
      dir=$WORK/swap/${label// /-}.$kind
      mkdir -p "$dir"
      $setup "$dir"
      yino=$(stat -c %i "$dir/Y/lib.so")
      what="directory swapped at $kind ($HOLD), $label"
      # shellcheck disable=SC2086
      held_edit "$what" "$dir" swap_dirs -q $args "$TARGET" || continue
      if ! cmp -s "$dir/Y/lib.so" "$NEWER" || [ "$(stat -c %i "$dir/Y/lib.so")" != "$yino" ] ||
         leftovers "$dir/Y" lib.so; then
        touched=$((touched + 1))
        fail "$what: the other directory was written (status $RC): its lib.so is $(cmp -s "$dir/Y/lib.so" "$NEWER" && echo unchanged || echo changed), it also holds: ${LEFT:-nothing}"
      fi
      old=$dir/X/sub.old/lib.so
      one_line "$dir.err" && got=1 || got=0
      if [ "$RC" -eq 0 ]; then
        cmp -s "$old" "${REF[$ref]}" || { wrong=$((wrong + 1)); fail "$what: status 0, but the file in the moved directory is not the result"; }
        [ "$FAILURES" -ne "$r_fails" ] || echo "ok $what: edited in the moved directory"
      elif [ "$RC" -eq 1 ] && [ "$got" = 1 ]; then
        cmp -s "$old" "$SMALL" || { wrong=$((wrong + 1)); fail "$what: refused ($LINE), but the file in the moved directory changed"; }
        [ "$FAILURES" -ne "$r_fails" ] || echo "ok $what: refused: $LINE"
      else
        wrong=$((wrong + 1))
        fail "$what: status $RC, stderr: $LINE"
      fi
      if leftovers "$dir/X/sub.old" "${names[@]}"; then fail "$what: left $LEFT"; fi
    done
  done
  if [ "$FAILURES" -eq "$G_FAILS" ]; then pass; rm -rf "$WORK/swap"; fi
  echo "SUMMARY directory swapped during the edit: $runs runs ($na holds not applicable), $touched wrote into the other directory, $wrong wrong outcome; $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"
fi

# ============================================================================
# Signals on a file system without O_TMPFILE, where the new file has its
# hidden name .lib.so.tovrin-XXXXXX from its creation on: SIGINT, SIGTERM
# and SIGHUP while the tool is held right after it made that file and
# right after it synced it, then each three times at a random instant of a
# free run.  Nothing may be left beside the target, which must be the
# original or the whole result.  The file system is a bindfs (FUSE) view
# of a directory; that O_TMPFILE fails there is probed, not assumed.
# ============================================================================
G_FAILS=$FAILURES
cat >"$WORK/tmpfile_probe.c" <<'EOF'
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) {
  int fd = argc == 2 ? open(argv[1], O_TMPFILE | O_RDWR, 0600) : -1;
  if (fd >= 0) { puts("O_TMPFILE works"); return 0; }
  printf("%s\n", strerror(errno));
  return 1;
}
EOF
gcc -O1 -o "$WORK/tmpfile_probe" "$WORK/tmpfile_probe.c"

# no_tmpfile_mount DIR: mounts at DIR a file system where O_TMPFILE fails;
# FS says which, or why none.
no_tmpfile_mount() {
  local dir=$1 probe
  mkdir -p "$dir" "$WORK/fuse.src"
  if [ "$(id -u)" -ne 0 ]; then
    FS="not root: nothing can be mounted"
  elif ! command -v bindfs >/dev/null; then
    FS="bindfs is not installed (package bindfs)"
  elif [ ! -e /dev/fuse ]; then
    FS="no /dev/fuse"
  elif ! bindfs "$WORK/fuse.src" "$dir" 2>"$WORK/mount.err"; then
    FS="bindfs cannot mount ($(head -1 "$WORK/mount.err"))"
  else
    MOUNTS+=("$dir")
    if ! probe=$("$WORK/tmpfile_probe" "$dir"); then
      FS="bindfs, FUSE (O_TMPFILE: $probe)"
      return 0
    fi
    FS="O_TMPFILE works on bindfs here"
  fi
  return 1
}

SD=$WORK/signals
if ! no_tmpfile_mount "$SD"; then
  skip "signals without O_TMPFILE: no such file system mounts here: $FS"
else
  echo "signals: on $FS"
  # A dry run cannot make a file without a name here: it asks whether one
  # could be made, makes none, and answers as the real run would.
  cp "$SMALL" "$SD/lib.so"
  rc=0
  "$TOVRIN" -n "$SD/lib.so" >"$WORK/dry.out" 2>"$WORK/dry.err" || rc=$?
  if [ "$rc" != 0 ] || [ -s "$WORK/dry.err" ]; then
    fail "dry run without O_TMPFILE: status $rc: $(head -1 "$WORK/dry.err")"
  elif leftovers "$SD" lib.so || ! cmp -s "$SD/lib.so" "$SMALL"; then
    fail "dry run without O_TMPFILE: it left ${LEFT:-the file changed}"
  else
    pass
  fi
  runs=0 left=0 torn=0 original=0 result=0 held=0 free=0
  # A job this shell starts in the background ignores SIGINT, and so
  # would the tool: env gives it back its default.
  SIGS=(INT TERM HUP)
  DEFAULT_INT=(env --default-signal=INT)
  if ! env --default-signal=INT true 2>/dev/null; then
    skip "SIGINT: this env cannot undo the SIGINT a background job ignores (--default-signal, coreutils 8.31)"
    SIGS=(TERM HUP)
    DEFAULT_INT=()
  fi
  # sig_check WHAT RC: after a run on SD/lib.so that got a signal.
  sig_check() {
    local what=$1 rc=$2 f
    runs=$((runs + 1))
    G_RUN=$FAILURES
    if cmp -s "$SD/lib.so" "$SMALL"; then
      OUTCOME=original
      original=$((original + 1))
      [ "$rc" -ne 0 ] || fail "$what: status 0, but the file is the original"
    elif cmp -s "$SD/lib.so" "${REF[convert]}"; then
      OUTCOME=result
      result=$((result + 1))
    else
      OUTCOME=neither
      torn=$((torn + 1))
      fail "$what (status $rc): the file is neither the original nor the result ($(stat -c %s "$SD/lib.so") bytes)"
    fi
    if leftovers "$SD" lib.so; then
      left=$((left + 1))
      fail "$what (status $rc): left $LEFT"
      for f in $LEFT; do rm -f "${SD:?}/$f"; done
    fi
  }
  setup_sd() { TARGET=$SD/lib.so; cp "$SMALL" "$TARGET"; }
  if [ -n "$HOLD_NONE" ]; then
    skip "signals without O_TMPFILE, held runs: $HOLD_NONE"
  else
    for kind in named commit; do
      if ! discover "$kind" setup_sd -q; then
        fail "signals at $kind: $HOLD"
        continue
      fi
      for sig in "${SIGS[@]}"; do
        setup_sd
        what="SIG$sig at $kind ($HOLD)"
        # (env calls neither fchown nor fsync: the count found without it
        # holds with it)
        HOLD_PREFIX=("${DEFAULT_INT[@]}")
        held_start "$HOLD" "$WORK/sig.trace" "$WORK/sig.out" "$WORK/sig.err" -q "$TARGET"
        HOLD_PREFIX=()
        if ! held_wait "$WORK/sig.trace"; then
          fail "$what: the run never reached its hold"
          wait "$SPID" || true; forget "$SPID"
          continue
        fi
        held=$((held + 1))
        if ! leftovers "$SD" lib.so || [[ $LEFT != .lib.so.tovrin-* ]]; then
          fail "$what: no .lib.so.tovrin-* beside the target while held (${LEFT:-nothing}): the hold is not where the named file exists"
        fi
        kill -"$sig" "$HELD" 2>/dev/null || true
        release
        sig_check "$what" "$RC"
        [ "$FAILURES" -ne "$G_RUN" ] || echo "ok $what: status $RC, the $OUTCOME"
      done
    done
  fi
  # At random instants of a free run: first the run's length on this file
  # system, the shorter of two.
  run_ms=
  for _ in 1 2; do
    setup_sd
    start=${EPOCHREALTIME/./}
    "$TOVRIN" -q "$TARGET" >/dev/null 2>&1 || true
    ms=$(((${EPOCHREALTIME/./} - start) / 1000))
    if [ -z "$run_ms" ] || [ "$ms" -lt "$run_ms" ]; then run_ms=$ms; fi
  done
  for sig in "${SIGS[@]}" "${SIGS[@]}" "${SIGS[@]}"; do
    setup_sd
    delay=$((RANDOM % (run_ms + 2)))
    "${DEFAULT_INT[@]}" "$TOVRIN" -q "$TARGET" >/dev/null 2>"$WORK/sig.err" &
    pid=$!
    # The instant counts from the start of the program: a signal to the
    # shell's child before that would only end the child.
    for ((i = 0; i < 2000; i++)); do
      read -r comm 2>/dev/null <"/proc/$pid/comm" || break
      [ "$comm" = bash ] || break
      nap 0.001
    done
    printf -v secs '%d.%03d' $((delay / 1000)) $((delay % 1000))
    nap "$secs"
    kill -"$sig" "$pid" 2>/dev/null || true
    rc=0
    { wait "$pid"; } 2>/dev/null || rc=$?
    free=$((free + 1))
    sig_check "SIG$sig after ${delay} ms" "$rc"
  done
  [ "$FAILURES" -ne "$G_FAILS" ] || pass
  echo "SUMMARY signals without O_TMPFILE: $runs runs ($held held with the named file present, $free at random instants of a ${run_ms} ms run), $left left files, $torn torn, $original original, $result result; $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"
  umount "$SD" && MOUNTS=()
fi

# ============================================================================
# One file under several names in one run: the same path twice, with ./,
# through a symbolic link, and two hard links; in each edit, with batches
# as large as the run allows and of one file (few descriptors: the first
# name's result is installed before the second name is reached).  Each run
# must end, with status 0, the file edited once (the result of one edit),
# one result line, for the first name, and at most a note for the second.
# ============================================================================
G_FAILS=$FAILURES
runs=0 hung=0 twice=0
SD2=$WORK/samefile
mkdir -p "$SD2"
REF[rehash]=$FIX/small.rehash.result
"$TOVRIN" -q -r -o "${REF[rehash]}" "$SMALL" || fail "the reference -r of $SMALL"
declare -A SAME_ARGS=([convert]="" [rehash]="-r" [rename]="-f fn_1 -t gn_1")
for naming in "same path" "./" "symbolic link" "hard links"; do
  for mode in convert rehash rename; do
    for batch in all one; do
      runs=$((runs + 1))
      rm -rf "${SD2:?}"/*
      cp "$SMALL" "$SD2/a.so"
      case $naming in
        "same path") names=("$SD2/a.so" "$SD2/a.so") ;;
        ./) names=(a.so ./a.so) ;;
        "symbolic link") ln -s a.so "$SD2/l.so"; names=("$SD2/l.so" "$SD2/a.so") ;;
        "hard links") ln "$SD2/a.so" "$SD2/h.so"; names=("$SD2/a.so" "$SD2/h.so") ;;
      esac
      what="$naming, $mode, batches of $batch: tovrin ${SAME_ARGS[$mode]} ${names[*]#"$SD2"/}"
      rc=0
      # shellcheck disable=SC2086  # the arguments are a list of words
      (cd "$SD2" && { [ "$batch" = all ] || ulimit -n 67; } &&
        exec timeout 20 "$TOVRIN" ${SAME_ARGS[$mode]} "${names[@]}") >"$SD2.out" 2>"$SD2.err" || rc=$?
      done_lines=$(grep -c '\*\* Done:' "$SD2.out" || true)
      if [ "$rc" = 124 ]; then
        hung=$((hung + 1))
        fail "$what: still running after 20 s"
      elif [ "$rc" != 0 ]; then
        fail "$what: status $rc: $(tr '\n' '|' <"$SD2.err")"
      elif ! cmp -s "$SD2/a.so" "${REF[$mode]}"; then
        twice=$((twice + 1))
        fail "$what: the file is not the result of one edit"
      elif [ "$done_lines" != 1 ] || [[ $(grep '\*\* Done:' "$SD2.out") != "${names[0]}: "* ]] ||
           [ "$(grep -vc "^${names[0]}: " "$SD2.out")" -gt 1 ]; then
        fail "$what: not one result line for ${names[0]} and at most a note for ${names[1]}: $(tr '\n' '|' <"$SD2.out")"
      elif [ "$naming" != "hard links" ] && [ -s "$SD2.err" ]; then
        fail "$what: stderr: $(tr '\n' '|' <"$SD2.err")"
      else
        pass
      fi
    done
  done
done
# A file that takes the inode number of one this run replaced, and freed,
# is another file: a batch of one, held where it looks y.so up, after it
# replaced x.so; meanwhile a new file, which takes x.so's old inode number,
# is moved over y.so.  y.so must be edited all the same.
if [ -n "$HOLD_NONE" ]; then
  skip "an inode number reused within a run: $HOLD_NONE"
else
  runs=$((runs + 1))
  setup_xy() { TARGET=$1/y.so; cp "$SMALL" "$1/x.so"; cp "$SMALL" "$1/y.so"; }
  setup_xy "$SD2"
  (ulimit -n 67; exec strace -f -o "$SD2.trace" "$TOVRIN" -q "$SD2/x.so" "$SD2/y.so") >/dev/null 2>&1 || true
  HOLD=$(awk -v name="\"$SD2/y.so\"" '{ sub(/^[0-9]+ +/, ""); c = $0; sub(/\(.*/, "", c); seen[c]++ }
    c != "execve" && index($0, name) { print c, seen[c]; exit }' "$SD2.trace")
  setup_xy "$SD2"
  old_ino=$(stat -c %i "$SD2/x.so")
  reuse() {
    cp "$SMALL" "$SD2/z.tmp"
    REUSED=$(stat -c %i "$SD2/z.tmp")
    mv "$SD2/z.tmp" "$SD2/y.so"
  }
  if [ -z "$HOLD" ]; then
    fail "an inode number reused within a run: no call names $SD2/y.so in a traced run"
  else
    HOLD_PREFIX=(bash -c 'ulimit -n 67; exec "$@"' _)
    held_edit "an inode number reused within a run" "$SD2/xy" reuse -q "$SD2/x.so" "$SD2/y.so" || true
    HOLD_PREFIX=()
    if [ "$REUSED" != "$old_ino" ]; then
      skip "an inode number reused within a run: the new file took inode $REUSED, not x.so's old $old_ino"
    elif [ "$RC" != 0 ] || ! cmp -s "$SD2/y.so" "${REF[convert]}"; then
      fail "an inode number reused within a run: status $RC, and y.so, a new file on x.so's old inode number, is $(cmp -s "$SD2/y.so" "$SMALL" && echo "left unconverted" || echo "not the result")"
    else
      pass
    fi
  fi
fi
[ "$FAILURES" -ne "$G_FAILS" ] || rm -rf "$SD2"
echo "SUMMARY one file under two names: $runs runs, $hung hung, $twice edited twice; $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"

# ============================================================================
# Two runs over the same 40 files at once, in opposite orders, each renaming
# another function: 20 times.  Both must end with status 0, and every file
# must hold both renames: the result of the two in one order or the other.
# ============================================================================
G_FAILS=$FAILURES
OD2=$WORK/orders
mkdir -p "$OD2"
"$TOVRIN" -q -f fn_1 -t gn_1 -o "$FIX/r1.so" "$SMALL" && cp "$FIX/r1.so" "$FIX/r12.so" &&
  "$TOVRIN" -q -f fn_2 -t gn_2 "$FIX/r12.so" || fail "the references of both renames"
"$TOVRIN" -q -f fn_2 -t gn_2 -o "$FIX/r2.so" "$SMALL" && cp "$FIX/r2.so" "$FIX/r21.so" &&
  "$TOVRIN" -q -f fn_1 -t gn_1 "$FIX/r21.so" || fail "the references of both renames"
check_loads x86_64-gcc-bfd "$FIX/r12.so" "$SMALL.both"
check_loads x86_64-gcc-bfd "$FIX/r21.so" "$SMALL.both"
both_sums=" $(sha256sum <"$FIX/r12.so" | cut -c1-64) $(sha256sum <"$FIX/r21.so" | cut -c1-64) "
up=() down=()
for i in $(seq 1 40); do up+=("$OD2/a$i.so"); down=("$OD2/a$i.so" "${down[@]}"); done
hangs=0 bad=0 lost=0
for run in $(seq 1 20); do
  for f in "${up[@]}"; do cp "$SMALL" "$f"; done
  timeout 60 "$TOVRIN" -q -f fn_1 -t gn_1 "${up[@]}" >"$OD2.1.out" 2>"$OD2.1.err" &
  p1=$!
  timeout 60 "$TOVRIN" -q -f fn_2 -t gn_2 "${down[@]}" >"$OD2.2.out" 2>"$OD2.2.err" &
  p2=$!
  rc1=0; wait "$p1" || rc1=$?
  rc2=0; wait "$p2" || rc2=$?
  if [ "$rc1" = 124 ] || [ "$rc2" = 124 ]; then
    hangs=$((hangs + 1))
    fail "opposite orders, run $run: still running after 60 s (statuses $rc1 and $rc2)"
    break
  elif [ "$rc1" != 0 ] || [ "$rc2" != 0 ]; then
    bad=$((bad + 1))
    fail "opposite orders, run $run: statuses $rc1 and $rc2: $(head -1 "$OD2.1.err") $(head -1 "$OD2.2.err")"
  fi
  while read -r sum name; do
    if [[ $both_sums != *" $sum "* ]]; then
      lost=$((lost + 1))
      fail "opposite orders, run $run: $name does not hold both renames"
    fi
  done < <(sha256sum "${up[@]}")
done
[ "$FAILURES" -ne "$G_FAILS" ] || { pass; rm -rf "$OD2"; }
echo "SUMMARY two runs over 40 files in opposite orders: $run runs, $hangs hung, $bad wrong status, $lost files without both edits; $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"

# ============================================================================
# SIGINT and SIGTERM into a run over 2,000 files (MANY, whose conversion
# grows it), once its first file was edited in place (a second hard link),
# and once its first batch was installed.  The run must end within a
# second of the signal, by the signal; every file must be the original or
# the result, and the first file the result.
# ============================================================================
G_FAILS=$FAILURES
BD=$WORK/thousands
mkdir -p "$BD"
"$TOVRIN" -q -o "$FIX/many.result" "$MANY" || fail "the reference conversion of $MANY"
orig_sum=$(sha256sum <"$MANY" | cut -c1-64)
result_sum=$(sha256sum <"$FIX/many.result" | cut -c1-64)
files=()
for i in $(seq -w 1 2000); do files+=("$BD/f$i.so"); done
SIG_LINES=()
for first in "in place" "a batch"; do
  for sig in INT TERM; do
    # tee writes every copy from one process, into the old inodes.
    for ((i = 0; i < 2000; i += 500)); do tee "${files[@]:i:500}" <"$MANY" >/dev/null; done
    rm -f "$BD.link"
    [ "$first" = "in place" ] && ln "${files[0]}" "$BD.link"
    touch -d '-1 min' "${files[0]}"
    : >"$BD.mark"
    what="SIG$sig after $first"
    env --default-signal=INT "$TOVRIN" -q "${files[@]}" >/dev/null 2>"$BD.err" &
    pid=$!
    for ((i = 0; i < 6000; i++)); do
      [ "${files[0]}" -nt "$BD.mark" ] && break
      ended "$pid" && break
      nap 0.002
    done
    early=0
    ended "$pid" && early=1
    sent=${EPOCHREALTIME/./}
    kill -"$sig" "$pid" 2>/dev/null || true
    rc=0; wait "$pid" || rc=$?
    ms=$(((${EPOCHREALTIME/./} - sent) / 1000))
    converted=0 other=0
    while read -r sum name; do
      if [ "$sum" = "$result_sum" ]; then converted=$((converted + 1))
      elif [ "$sum" != "$orig_sum" ]; then other=$((other + 1)); fail "$what: $name is neither the original nor the result"
      fi
    done < <(sha256sum "${files[@]}")
    SIG_LINES+=("$what: status $rc after $ms ms, $converted of 2000 converted")
    if [ "$early" = 1 ]; then
      skip "$what: the whole run ended before its first file was seen edited (status $rc): too fast to interrupt here"
    elif [ "$rc" -lt 128 ]; then
      fail "$what: the run was not stopped by the signal (status $rc after $ms ms, $converted converted)"
    elif [ "$ms" -gt 1000 ]; then
      fail "$what: the run took $ms ms to stop"
    elif ! cmp -s "${files[0]}" "$FIX/many.result"; then
      fail "$what: the first file, edited before the signal, is not the result"
    elif [ "$converted" -ge 2000 ]; then
      fail "$what: every file was converted all the same"
    else
      pass
    fi
  done
done
# A signal while a batch is being renamed into place: the run is held at
# its second rename and gets SIGINT there.  That rename ends; no other file
# is renamed after it; the directory is synced after the last rename, and
# then the signal ends the run.
if [ -n "$HOLD_NONE" ]; then
  skip "SIGINT during a batch's renames: $HOLD_NONE"
elif [ -n "$PLAIN" ]; then
  skip "SIGINT during a batch's renames: $PLAIN"
else
  for ((i = 0; i < 10; i++)); do cp "$MANY" "${files[i]}"; done
  HOLD_PREFIX=(env --default-signal=INT)
  held_start "renameat2 2" "$BD.trace" "$BD.out" "$BD.err" -q "${files[@]:0:10}"
  HOLD_PREFIX=()
  if ! held_wait "$BD.trace"; then
    fail "SIGINT during a batch's renames: the run never reached its second rename"
    wait "$SPID" || true; forget "$SPID"
  else
    kill -INT "$HELD"
    release
    converted=0
    for ((i = 0; i < 10; i++)); do cmp -s "${files[i]}" "$FIX/many.result" && converted=$((converted + 1)); done
    SIG_LINES+=("SIGINT at the second rename of a batch of 10: status $RC, $converted converted")
    if [ "$RC" != 130 ]; then
      fail "SIGINT during a batch's renames: status $RC, not 130"
    elif [ "$converted" != 2 ] || ! cmp -s "${files[1]}" "$FIX/many.result"; then
      fail "SIGINT during a batch's renames: $converted of 10 files converted, not the two renamed before the signal"
    else
      pass
    fi
  fi
fi
[ "$FAILURES" -ne "$G_FAILS" ] || rm -rf "$BD"
echo "SUMMARY signals into a run over 2,000 files: $((FAILURES - G_FAILS)) failures; ${SECONDS}s so far"
printf '  %s\n' "${SIG_LINES[@]}"

echo "$SKIPS cases skipped"
finish
