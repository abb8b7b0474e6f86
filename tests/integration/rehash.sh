#!/usr/bin/env bash
# -r on real SysV-only libraries: junk in every bucket and chain word, then
# tovrin -r, then glibc's loader must resolve every symbol, UTF-8 names too.
# --check must see what the loader sees: the junk, zeroed buckets and lld
# 14's own table fail it, the rebuilt table passes.
source "$(dirname "$0")/support/common.sh" "$@"

# checked WHAT STATUS LIB: tovrin --check gives STATUS on LIB and changes
# nothing; a miss names the missing symbols.
checked() {
  local what=$1 want=$2 lib=$3 rc=0
  cp "$lib" "$lib.before-check"
  "$TOVRIN" --check "$lib" >"$lib.check" 2>&1 || rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "$what: tovrin --check gave status $rc, not $want: $(head -3 "$lib.check")"
  elif ! cmp -s "$lib" "$lib.before-check"; then
    fail "$what: tovrin --check changed the file"
  elif [ "$want" -ne 0 ] && ! grep -q "missing:" "$lib.check"; then
    fail "$what: tovrin --check names no missing symbol: $(head -3 "$lib.check")"
  else
    pass
  fi
}

for tc in x86_64-gcc-bfd x86_64-clang-lld x86_64-gcc-gold aarch64-clang-lld i386-gcc-bfd armhf-clang-lld; do
  toolchain_ready "$tc" || continue
  lib=$WORK/lib.$tc.so
  build_lib "$tc" 60 "$lib" -Wl,--hash-style=sysv
  has_dyn "$lib" HASH || { fail "$lib has no DT_HASH"; continue; }

  # lld 14 hashes name bytes >= 0x80 as signed char, so its own table misses
  # the UTF-8 names: glibc fails to resolve them, --check says so, and a
  # rebuild must mend that.
  if [[ $tc == *lld ]]; then
    if $(tc_run "$tc") "$WORK/loadcheck.$tc" "$lib" "$lib.manifest" >"$WORK/pre.$tc.log" 2>&1; then
      fail "$tc: its own table resolves every UTF-8 name; the lld case proves nothing"
    else
      echo "$tc's own table misses $(grep -c 'does not resolve' "$WORK/pre.$tc.log") UTF-8 names before tovrin -r"
    fi
    checked "$tc: lld's own table" 1 "$lib"
  else
    checked "$tc: the linker's table" 0 "$lib"
  fi

  cp "$lib" "$lib.orig"
  # Zeroed buckets: every lookup ends at once.
  cp "$lib" "$lib.zeroed"
  off=$((16#$(section_field "$lib" .hash off)))
  nbucket=$(od -An -tu4 -j "$off" -N4 "$lib" | tr -d ' ')
  dd if=/dev/zero of="$lib.zeroed" bs=4 seek=$((off / 4 + 2)) count="$nbucket" conv=notrunc status=none
  checked "$tc: zeroed buckets" 1 "$lib.zeroed"
  corrupt_sysv "$lib"
  if ( $(tc_run "$tc") "$WORK/loadcheck.$tc" "$lib" "$lib.manifest" ) >/dev/null 2>&1; then
    fail "$tc: corrupting .hash did not break lookups; the test proves nothing"
  fi
  if ! "$TOVRIN" -r "$lib" >"$WORK/out.$tc" 2>&1; then
    fail "$tc: tovrin -r failed: $(cat "$WORK/out.$tc")"
    continue
  fi
  check_loads "$tc" "$lib" "$lib.manifest" || continue
  checked "$tc: after -r" 0 "$lib"
  new=$(elflint_new "$lib.orig" "$lib")
  [ -z "$new" ] || fail "$tc: eu-elflint reports new problems: $new"
  # The rebuild is exactly the loader's table: a second -r changes nothing.
  cp "$lib" "$lib.again"
  "$TOVRIN" -r "$lib.again" >/dev/null
  cmp -s "$lib" "$lib.again" || fail "$tc: a second -r changed the file"
  echo "ok $tc"
done
finish
