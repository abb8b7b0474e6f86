#!/usr/bin/env bash
# Fault injection: what the system refuses while tovrin works on a file.  A
# read-only file and a read-only mount, the new file refused by RLIMIT_FSIZE
# and by a full file system, and operands that are no regular file.  Each must give
# one error line on standard error, a non-zero status and no change at all.
# A dry run beside the real run, in each setup that makes the real run
# refuse or edit in place: the same status and the same standard error.
# Cases that need root (mounts) or a user to drop to are skipped, with the
# reason, when that is not at hand.
source "$(dirname "$0")/support/common.sh" "$@"

SKIPS=0
skip() { echo "SKIP: $*"; SKIPS=$((SKIPS + 1)); }

MOUNTS=()
cleanup() {
  local m
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || true; done
}
trap cleanup EXIT

# A GNU-only library, so that a default run must grow the file.
LIB=$WORK/lib.so
build_lib x86_64-gcc-bfd 8 "$LIB" -Wl,--hash-style=gnu

# refused NAME PATTERN PATH CMD...: CMD exits non-zero with exactly one
# line on standard error, matching PATTERN, and leaves PATH as it was
# (a regular file byte for byte; anything else its type and target).
refused() {
  local name=$1 pattern=$2 path=$3 status
  shift 3
  local before
  before=$(state "$path")
  if "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"; then status=0; else status=$?; fi
  local lines
  lines=$(wc -l <"$WORK/$name.err")
  if [ "$status" -eq 0 ]; then
    fail "$name: exit status 0"
  elif [ "$status" -gt 2 ]; then
    fail "$name: exit status $status (a signal or a crash)"
  elif [ "$lines" -ne 1 ]; then
    fail "$name: $lines lines on standard error: $(cat "$WORK/$name.err")"
  elif ! grep -q -- "$pattern" "$WORK/$name.err"; then
    fail "$name: message '$(cat "$WORK/$name.err")' does not say '$pattern'"
  elif [ "$(state "$path")" != "$before" ]; then
    fail "$name: $path changed"
  else
    pass
    echo "ok $name (status $status): $(cat "$WORK/$name.err")"
  fi
}

# What a path is: a regular file's size and checksum, or its kind.
state() {
  if [ -L "$1" ]; then echo "symlink to $(readlink "$1"), target exists: $([ -e "$1" ] && echo yes || echo no)"
  elif [ -d "$1" ]; then echo "directory: $(ls -A "$1" | wc -l) entries"
  elif [ -p "$1" ]; then echo "fifo"
  elif [ -f "$1" ]; then echo "file $(stat -c %s "$1") $(sha256sum <"$1")"
  else echo "missing"
  fi
}

# --- Operands that are not regular files.
mkdir "$WORK/dir.so"
refused directory "cannot be opened (Is a directory)" "$WORK/dir.so" "$TOVRIN" "$WORK/dir.so"
mkfifo "$WORK/fifo.so"
# O_RDWR opens a FIFO without waiting for a peer; the tool must refuse it
# before it reads.
refused fifo "not a regular file" "$WORK/fifo.so" timeout 10 "$TOVRIN" "$WORK/fifo.so"
ln -s "$WORK/missing.so" "$WORK/dangling.so"
refused dangling-symlink "cannot be opened (No such file or directory)" "$WORK/dangling.so" "$TOVRIN" "$WORK/dangling.so"
refused dangling-symlink-r "cannot be opened (No such file or directory)" "$WORK/dangling.so" "$TOVRIN" -r "$WORK/dangling.so"

# --- RLIMIT_FSIZE below the file's size: the new file cannot be written.
cp "$LIB" "$WORK/fsize.so"
blocks=$(( $(stat -c %s "$LIB") / 1024 - 1 ))
for mode in "" -r "-f fn_1 -t gn_1"; do
  refused "fsize${mode:+ $mode}" "(File too large)" "$WORK/fsize.so" \
    bash -c 'ulimit -f "$1"; trap "" XFSZ; shift; exec "$@"' _ "$blocks" "$TOVRIN" $mode "$WORK/fsize.so"
done

# --- A read-only file in a directory that its user may not write either:
# no new file beside it, and no edit in place.  Root may do both regardless,
# so root runs this case as nobody.
ro_dir=$(mktemp -d /tmp/tovrin-ro.XXXXXX)
chmod 755 "$ro_dir"
cp "$LIB" "$ro_dir/lib.so"
cp "$TOVRIN" "$ro_dir/tovrin"
chmod 444 "$ro_dir/lib.so"
if [ "$(id -u)" -ne 0 ]; then
  refused read-only-file "cannot be opened for writing (Permission denied)" "$ro_dir/lib.so" "$ro_dir/tovrin" "$ro_dir/lib.so"
elif command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  refused read-only-file "cannot be opened for writing (Permission denied)" "$ro_dir/lib.so" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$ro_dir/tovrin" "$ro_dir/lib.so"
else
  skip "read-only file: running as root and cannot drop to an unprivileged user (setpriv)"
fi
rm -rf "$ro_dir"

# --- A read-only mount and a full file system: small tmpfs mounts.
mount_tmpfs() {  # DIR SIZE
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2" tmpfs "$1" 2>"$WORK/mount.err" || return 1
  MOUNTS+=("$1")
}
if [ "$(id -u)" -ne 0 ]; then
  skip "read-only mount and full file system: need root to mount a tmpfs"
elif ! mount_tmpfs "$WORK/romnt" 1m; then
  skip "read-only mount and full file system: cannot mount a tmpfs here ($(head -1 "$WORK/mount.err"))"
else
  cp "$LIB" "$WORK/romnt/lib.so"
  if mount -o remount,ro "$WORK/romnt" 2>"$WORK/mount.err"; then
    for mode in "" -r; do
      refused "read-only-mount${mode:+ $mode}" "cannot be opened for writing (Read-only file system)" \
        "$WORK/romnt/lib.so" "$TOVRIN" $mode "$WORK/romnt/lib.so"
    done
    # The listing only reads.
    if "$TOVRIN" -l "$WORK/romnt/lib.so" >"$WORK/romnt-l.out" 2>&1 &&
       grep -q "\.gnu\.hash" "$WORK/romnt-l.out"; then
      pass
    else
      fail "read-only-mount -l: $(head -1 "$WORK/romnt-l.out")"
    fi
  else
    skip "read-only mount: cannot remount read-only ($(head -1 "$WORK/mount.err"))"
  fi

  if mount_tmpfs "$WORK/fullmnt" 256k; then
    cp "$LIB" "$WORK/fullmnt/lib.so"
    dd if=/dev/zero of="$WORK/fullmnt/filler" bs=4k 2>/dev/null || true
    for mode in "" -r "-f fn_1 -t gn_1"; do
      refused "full-fs${mode:+ $mode}" "(No space left on device)" \
        "$WORK/fullmnt/lib.so" "$TOVRIN" $mode "$WORK/fullmnt/lib.so"
    done
    # With room again, the same file converts.
    rm "$WORK/fullmnt/filler"
    if "$TOVRIN" "$WORK/fullmnt/lib.so" >/dev/null 2>&1 && has_dyn "$WORK/fullmnt/lib.so" HASH; then
      pass
    else
      fail "full-fs: the library does not convert once there is room"
    fi
  else
    skip "full file system: cannot mount a small tmpfs ($(head -1 "$WORK/mount.err"))"
  fi
fi

# --- A dry run answers with the real run's status: each setup below is run
# with -n, then for real, as root and as an unprivileged user; the two
# statuses and the two standard errors must agree, and the dry run must leave
# the directory as it was.  The output's directory (-o into a missing or
# unwritable directory, onto a directory, /dev/null, a FIFO, an immutable
# file), the target's (a read-only directory, a file not writable in a 777
# or a sticky directory, immutable, append-only, set-group-ID of another
# group with a hard link, file capabilities, a read-only mount) and a plain
# file and a hard link for the in-place warning.
DRY=$(mktemp -d /tmp/tovrin-dry.XXXXXX)
chmod 755 "$DRY"
cp "$TOVRIN" "$DRY/tovrin"
DRY_UNDO=()
dry_cleanup() {
  local p
  for p in "${DRY_UNDO[@]}"; do chattr -ia "$p" 2>/dev/null || umount "$p" 2>/dev/null || true; done
  DRY_UNDO=()
}
trap 'cleanup; dry_cleanup; rm -rf "$DRY"' EXIT
USERS=(self)
if [ "$(id -u)" -eq 0 ]; then
  USERS=(root)
  if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    USERS+=(nobody)
  else
    skip "dry run as an unprivileged user: setpriv cannot drop to nobody here"
  fi
fi
# as WHO CMD...: runs CMD as WHO.
as() {
  local who=$1
  shift
  if [ "$who" = nobody ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi
}
# dry_setup ROW DIR WHO: lays out DIR (lib.so, WHO's unless the row says
# otherwise) for ROW and prints the arguments, or fails with the reason in
# WHY when this machine cannot make the setup.
root_only() { [ "$(id -u)" -eq 0 ] || { WHY="needs root to $1"; return 1; }; }
# The POSIX file layer reads the BSDs' file flags, not Linux's attributes.
linux_flags() {
  [ "${TOVRIN_IO:-}" != posix ] || { WHY="the POSIX file layer cannot see Linux's file attributes"; return 1; }
}
dry_setup() {
  local row=$1 d=$2 who=$3 owner=
  [ "$who" = nobody ] && owner=65534:65534
  cp "$LIB" "$d/lib.so"
  [ -z "$owner" ] || chown "$owner" "$d" "$d/lib.so"
  ARGS=()
  case $row in
    plain) ;;
    "hard link") ln "$d/lib.so" "$d/link.so" ;;
    "-o into a missing directory") ARGS=(-o "$d/nodir/x.so") ;;
    "-o onto a directory") mkdir "$d/out" && ARGS=(-o "$d/out") ;;
    "-o /dev/null") ARGS=(-o /dev/null) ;;
    "-o onto a FIFO") mkfifo "$d/fifo" && ARGS=(-o "$d/fifo") ;;
    "-o into an unwritable directory") mkdir -m 555 "$d/ro" && ARGS=(-o "$d/ro/x.so") ;;
    "-o onto an immutable file")
      root_only "make a file immutable" && linux_flags || return 1
      : >"$d/x.so" && chattr +i "$d/x.so" && DRY_UNDO+=("$d/x.so") && ARGS=(-o "$d/x.so") ;;
    "read-only directory, the user's file"|"read-only directory, another's file")
      root_only "give a directory to root" || return 1
      mkdir "$d/sub" && mv "$d/lib.so" "$d/sub/lib.so"
      [[ $row == *another* ]] && chown 0:0 "$d/sub/lib.so"
      chown 0:0 "$d/sub" && chmod 555 "$d/sub" && ARGS=("$d/sub/lib.so") ;;
    "777 directory, another's read-only file"|"sticky directory, another's read-only file")
      root_only "give a file to root" || return 1
      chown 0:0 "$d/lib.so" && chmod 644 "$d/lib.so"
      if [[ $row == sticky* ]]; then chmod 1777 "$d"; else chmod 777 "$d"; fi ;;
    immutable|append-only)
      root_only "set file attributes" && linux_flags || return 1
      if [ "$row" = immutable ]; then chattr +i "$d/lib.so"; else chattr +a "$d/lib.so"; fi
      DRY_UNDO+=("$d/lib.so") ;;
    "set-group-ID of another group, hard link")
      root_only "give a file another group" || return 1
      chgrp 4 "$d/lib.so" && chmod 2775 "$d/lib.so" && ln "$d/lib.so" "$d/link.so" ;;
    "file capabilities")
      root_only "set file capabilities" || return 1
      setcap cap_net_raw+ep "$d/lib.so" 2>"$d.err" || { WHY="setcap: $(head -1 "$d.err")"; return 1; } ;;
    "read-only file system")
      root_only "mount" || return 1
      mkdir "$d/mnt" && mount -t tmpfs -o size=1m tmpfs "$d/mnt" 2>"$d.err" ||
        { WHY="mount: $(head -1 "$d.err")"; return 1; }
      DRY_UNDO+=("$d/mnt")
      cp "$LIB" "$d/mnt/lib.so" && chmod 777 "$d/mnt"
      [ -z "$owner" ] || chown "$owner" "$d/mnt/lib.so"
      mount -o remount,ro "$d/mnt" 2>"$d.err" || { WHY="remount read-only: $(head -1 "$d.err")"; return 1; }
      ARGS=("$d/mnt/lib.so") ;;
  esac
  [ "${#ARGS[@]}" -gt 0 ] && [ "${ARGS[0]}" != -o ] || ARGS+=("$d/lib.so")
}
# dry_state DIR: everything in DIR, with sizes, modes and checksums.
dry_state() { find "$1" -xdev -printf '%P %y %m %s %i\n' | sort; find "$1" -xdev -type f -exec sha1sum {} + 2>/dev/null | sort; }
DRY_ROWS=("plain" "hard link" "-o into a missing directory" "-o onto a directory" "-o /dev/null"
  "-o onto a FIFO" "-o into an unwritable directory" "-o onto an immutable file"
  "read-only directory, the user's file" "read-only directory, another's file"
  "777 directory, another's read-only file" "sticky directory, another's read-only file"
  "immutable" "append-only" "set-group-ID of another group, hard link" "file capabilities"
  "read-only file system")
G_FAILS=$FAILURES
TABLE=()
i=0
for who in "${USERS[@]}"; do
  for row in "${DRY_ROWS[@]}"; do
    i=$((i + 1))
    d=$DRY/$i
    mkdir -m 755 "$d"
    WHY=
    if ! dry_setup "$row" "$d" "$who"; then
      skip "dry run, $row, as $who: ${WHY:-the setup failed}"
      dry_cleanup
      continue
    fi
    before=$(dry_state "$d")
    drc=0; as "$who" timeout 20 "$DRY/tovrin" -n "${ARGS[@]}" >"$d.dout" 2>"$d.derr" || drc=$?
    after=$(dry_state "$d")
    rrc=0; as "$who" timeout 20 "$DRY/tovrin" "${ARGS[@]}" >"$d.rout" 2>"$d.rerr" || rrc=$?
    TABLE+=("$(printf '%-6s %-45s real %s dry %s  %s' "$who" "$row" "$rrc" "$drc" "$(head -1 "$d.rerr")")")
    what="dry run, $row, as $who"
    if [ "$drc" != "$rrc" ]; then
      fail "$what: status $drc, the real run's $rrc ($(head -1 "$d.derr") / $(head -1 "$d.rerr"))"
    elif ! cmp -s "$d.derr" "$d.rerr"; then
      fail "$what: its standard error '$(tr '\n' '|' <"$d.derr")' is not the real run's '$(tr '\n' '|' <"$d.rerr")'"
    elif [ "$before" != "$after" ]; then
      fail "$what: the dry run changed the directory: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -2 | tr '\n' ' ')"
    else
      pass
    fi
    dry_cleanup
  done
done
printf '  %s\n' "${TABLE[@]}"
# The lock: a dry run waits for it as the real run does.
cp "$LIB" "$DRY/locked.so"
start=${EPOCHREALTIME/./}
flock "$DRY/locked.so" sleep 1 &
lock_pid=$!
for ((k = 0; k < 200; k++)); do
  flock -n "$DRY/locked.so" true 2>/dev/null || break
  sleep 0.01
done
"$DRY/tovrin" -n -q "$DRY/locked.so" >/dev/null 2>&1 || true
waited=$(((${EPOCHREALTIME/./} - start) / 1000))
wait "$lock_pid" || true
if [ "$waited" -lt 900 ]; then
  fail "dry run on a file locked for 1 s by another run: it answered after ${waited} ms, without waiting"
else
  pass
fi
echo "SUMMARY dry run beside the real run: ${#TABLE[@]} setups run, the lock waited for ${waited} ms; $((FAILURES - G_FAILS)) failures"

echo "$SKIPS cases skipped"
finish
