#!/usr/bin/env bash
# ELF32 libraries through every editing operation: armhf (clang with lld and
# with bfd, loaded under qemu-arm) and i386 (gcc -m32, loaded natively or
# under qemu-i386).
#   - conversion of --hash-style=gnu and --hash-style=both libraries;
#   - -r on a SysV-only library whose table was overwritten with junk;
#   - -f/-t on a SysV-only and on a GNU-only library (which converts first),
#     for an ASCII and a UTF-8 name.
# After each edit glibc's loader must resolve and call every symbol, as the
# file is and with DT_GNU_HASH removed from a copy, the renamed names under
# their new names only; eu-elflint --gnu-ld must report nothing new.
source "$(dirname "$0")/support/common.sh" "$@"

TOOLCHAINS="armhf-clang-lld armhf-clang-bfd i386-gcc-bfd"
SIZES="8 600"

# edit TC FILE MANIFEST ARGS...: runs tovrin ARGS on FILE, then checks that
# it loads and that eu-elflint has nothing to say that it did not say of
# FILE.orig (made here from FILE unless it exists).
# The checks look at the result's bytes alone: bytes that passed them
# earlier in the run pass again (see result_key in common.sh).
edit() {
  local tc=$1 f=$2 man=$3 rc=0 lint key
  shift 3
  [ -f "$f.orig" ] || cp "$f" "$f.orig"
  "$TOVRIN" "$@" "$f" >"$f.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$(basename "$f"): tovrin $* failed (status $rc): $(grep -v '^\*\*' "$f.out" | head -1)"
    return 1
  fi
  key=$(result_key "elf32 $tc" "$f.orig" "$f" "$man")
  result_verified "$key" && return 0
  check_loads "$tc" "$f" "$man" || return 1
  has_dyn "$f" HASH || { fail "$(basename "$f"): no DT_HASH after tovrin $*"; return 1; }
  lint=$(elflint_new "$f.orig" "$f")
  [ -z "$lint" ] || { fail "$(basename "$f"): eu-elflint reports new problems: $lint"; return 1; }
  pass
  result_record "$key" 2
}

# renamed_manifest MANIFEST OLD NEW: the manifest with OLD's line under NEW,
# and OLD required not to resolve.
renamed_manifest() {
  awk -v o="$2" -v n="$3" '$1 == o { print n, $2; next } { print }' "$1"
  echo "! $2"
}

utf8_old=$(printf 'caf\xc3\xa9_4_\xe6\x97\xa5')
utf8_new=$(printf 'caf\xc3\xa8_4_\xe6\x97\xa5')

for tc in $TOOLCHAINS; do
  toolchain_ready "$tc" || continue
  for n in $SIZES; do
    base=$WORK/$tc.$n
    for style in gnu both; do
      lib=$base.$style.so
      build_lib "$tc" "$n" "$lib" -Wl,--hash-style=$style
      edit "$tc" "$lib" "$lib.manifest" || true
    done

    lib=$base.sysv.so
    build_lib "$tc" "$n" "$lib" -Wl,--hash-style=sysv
    cp "$lib" "$lib.junk"
    cp "$lib" "$lib.junk.orig"
    corrupt_sysv "$lib.junk"
    edit "$tc" "$lib.junk" "$lib.manifest" -r || true

    for style in sysv gnu; do
      lib=$base.rename.$style.so
      build_lib "$tc" "$n" "$lib" -Wl,--hash-style=$style
      renamed_manifest "$lib.manifest" fn_1 fx_1 >"$lib.m1"
      edit "$tc" "$lib" "$lib.m1" -f fn_1 -t fx_1 || continue
      renamed_manifest "$lib.m1" "$utf8_old" "$utf8_new" >"$lib.m2"
      edit "$tc" "$lib" "$lib.m2" -f "$utf8_old" -t "$utf8_new" || true
    done
  done
  echo "done $tc"
done
finish
