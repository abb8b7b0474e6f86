#!/usr/bin/env bash
# Fault injection: what the system refuses while tovrin works on a file.  A
# read-only file and a read-only mount, the new file refused by RLIMIT_FSIZE
# and by a full file system, and operands that are no regular file.  Each must give
# one error line on standard error, a non-zero status and no change at all.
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

echo "$SKIPS cases skipped"
finish
