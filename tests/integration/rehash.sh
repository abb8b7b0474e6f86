#!/usr/bin/env bash
# -r on real SysV-only libraries: junk in every bucket and chain word, then
# tovrin -r, then glibc's loader must resolve every symbol, UTF-8 names too.
source "$(dirname "$0")/support/common.sh" "$@"

for tc in x86_64-gcc-bfd x86_64-clang-lld x86_64-gcc-gold aarch64-clang-lld i386-gcc-bfd armhf-clang-lld; do
  toolchain_ready "$tc" || continue
  lib=$WORK/lib.$tc.so
  build_lib "$tc" 60 "$lib" -Wl,--hash-style=sysv
  has_dyn "$lib" HASH || { fail "$lib has no DT_HASH"; continue; }

  # lld 14 hashes name bytes >= 0x80 as signed char, so its own table misses
  # the UTF-8 names; a rebuild must mend that.
  if [[ $tc == *lld ]]; then
    if $(tc_run "$tc") "$WORK/loadcheck.$tc" "$lib" "$lib.manifest" >"$WORK/pre.$tc.log" 2>&1; then
      echo "note: $tc's own table resolves every UTF-8 name"
    else
      echo "$tc's own table misses $(grep -c 'does not resolve' "$WORK/pre.$tc.log") UTF-8 names before tovrin -r"
    fi
  fi

  cp "$lib" "$lib.orig"
  corrupt_sysv "$lib"
  if ( $(tc_run "$tc") "$WORK/loadcheck.$tc" "$lib" "$lib.manifest" ) >/dev/null 2>&1; then
    fail "$tc: corrupting .hash did not break lookups; the test proves nothing"
  fi
  if ! "$TOVRIN" -r "$lib" >"$WORK/out.$tc" 2>&1; then
    fail "$tc: tovrin -r failed: $(cat "$WORK/out.$tc")"
    continue
  fi
  check_loads "$tc" "$lib" "$lib.manifest" || continue
  new=$(elflint_new "$lib.orig" "$lib")
  [ -z "$new" ] || fail "$tc: eu-elflint reports new problems: $new"
  # The rebuild is exactly the loader's table: a second -r changes nothing.
  cp "$lib" "$lib.again"
  "$TOVRIN" -r "$lib.again" >/dev/null
  cmp -s "$lib" "$lib.again" || fail "$tc: a second -r changed the file"
  echo "ok $tc"
done
finish
