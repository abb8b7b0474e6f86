#!/usr/bin/env bash
# -f OLD -t NEW on real libraries, SysV-only, GNU-only and with both tables
# (the last two are converted first): glibc's loader must resolve NEW to the
# original function and must not find OLD, as renamed and with DT_GNU_HASH
# dropped from a copy, and eu-elflint must report nothing new.  Also a
# function with two versions (foo@V1, foo@@V2), and -r beside -f/-t.  On
# mips64el the GNU-style table is MIPS's own (DT_MIPS_XHASH), which goes
# stale the same way.
source "$(dirname "$0")/support/common.sh" "$@"
export LC_ALL=C

TOOLCHAINS="x86_64-gcc-bfd x86_64-clang-lld aarch64-clang-lld i386-gcc-bfd mips64el-clang-bfd"
STYLES="sysv gnu both"

# run_rename LIB OLD NEW: tovrin -f OLD -t NEW on LIB; its output in LIB.out
# and LIB.err.
run_rename() {
  local lib=$1 old=$2 new=$3
  if ! "$TOVRIN" -f "$old" -t "$new" "$lib" >"$lib.out" 2>"$lib.err"; then
    fail "$lib: tovrin -f $old -t $new failed: $(head -3 "$lib.err")"
    return 1
  fi
  if ! grep -qxF "** Rename dynamic symbol: $old -> $new" "$lib.out"; then
    fail "$lib: no rename line for $old: $(cat "$lib.out")"
    return 1
  fi
  # A GNU table left in use would still hash the old name.
  if has_dyn "$lib" "$(gnu_tag "$lib")"; then
    fail "$lib: DT_$(gnu_tag "$lib") is left after renaming $old"
  fi
}

# renamed_in MANIFEST OLD NEW: OLD's line now names NEW, and OLD must be gone.
renamed_in() {
  awk -v o="$2" -v n="$3" '$1 == o { $1 = n } { print }' "$1" >"$1.tmp"
  echo "! $2" >>"$1.tmp"
  mv "$1.tmp" "$1"
}

# Two functions whose names a linker may store in one string, "foo" as the
# tail of "xfoo".
cat >"$WORK/tail.c" <<'EOF'
int xfoo(void) { return 1001; }
int foo(void) { return 1002; }
EOF

# foo in two versions: foo@V1 (hidden, the old one) and foo@@V2 (default).
cat >"$WORK/ver.c" <<'EOF'
int foo_v1(void) { return 1; }
int foo_v2(void) { return 2; }
__asm__(".symver foo_v1, foo@V1");
__asm__(".symver foo_v2, foo@@V2");
int other(void) { return 3; }
EOF
cat >"$WORK/ver.map" <<'EOF'
V1 { global: foo; other; local: *; };
V2 { global: foo; } V1;
EOF
cat >"$WORK/callbar.c" <<'EOF'
#include <stdio.h>
int bar(void);
int main(void) { printf("%d\n", bar()); return 0; }
EOF

# The three names renamed in the plain library: an ASCII one, a UTF-8 one
# (same byte length), and "foo", which may share its bytes with "xfoo".
UTF_OLD=$(printf 'caf\xc3\xa9_4_\xe6\x97\xa5')
UTF_NEW=$(printf 'tea\xc3\xa9_4_\xe6\x97\xa5')

for tc in $TOOLCHAINS; do
  toolchain_ready "$tc" || continue
  run=$(tc_run "$tc")
  for style in $STYLES; do
    # A library of 20 functions plus xfoo and foo, renamed three times in a row.
    lib=$WORK/lib.$tc.$style.so
    build_lib "$tc" 20 "$lib" "$WORK/tail.c" -Wl,--hash-style="$style"
    printf 'xfoo 1001\nfoo 1002\n' >>"$lib.manifest"
    cp "$lib" "$lib.orig"
    ok=1
    for pair in "fn_3 gx_3" "$UTF_OLD $UTF_NEW"; do
      set -- $pair
      run_rename "$lib" "$1" "$2" || { ok=0; break; }
      [ -s "$lib.err" ] && { fail "$tc $style: unexpected warnings for $1: $(cat "$lib.err")"; ok=0; }
      renamed_in "$lib.manifest" "$1" "$2"
      check_loads "$tc" "$lib" "$lib.manifest" || ok=0
    done
    if [ $ok = 1 ] && run_rename "$lib" foo bar; then
      renamed_in "$lib.manifest" foo bar
      # The in-place copy renames xfoo too when it holds foo's bytes, and
      # then says so; either way the loader must agree with the warning.
      if grep -q "warning: symbol [0-9]* 'xfoo' shares its name bytes with 'foo' and becomes 'xbar'" "$lib.err"; then
        renamed_in "$lib.manifest" xfoo xbar
        echo "note: $tc $style: foo was stored as the tail of xfoo; xfoo became xbar (warned)"
      elif [ -s "$lib.err" ]; then
        fail "$tc $style: unexpected warnings for foo: $(cat "$lib.err")"
      fi
      check_loads "$tc" "$lib" "$lib.manifest" || ok=0
      new=$(elflint_new "$lib.orig" "$lib")
      [ -z "$new" ] || { fail "$tc $style: eu-elflint reports new problems: $new"; ok=0; }
    else
      ok=0
    fi
    [ $ok = 1 ] && echo "ok $tc $style: three renames"

    # The two-version function.  The rename passes over the hidden foo@V1
    # and renames foo@@V2, whose version index becomes 1 (global).
    dir=$WORK/ver.$tc.$style
    mkdir -p "$dir"
    vlib=$dir/libv.so
    if ! $(tc_cc "$tc") -shared -fPIC -O1 -o "$vlib" "$WORK/ver.c" \
      -Wl,--version-script="$WORK/ver.map" -Wl,--hash-style="$style"; then
      fail "$tc $style: cannot build the versioned library"
      continue
    fi
    printf 'foo 2\nother 3\n' >"$vlib.manifest"
    # Before the rename, the bare name gives the default version.
    if ! out=$($run "$WORK/loadcheck.$tc" "$vlib" "$vlib.manifest" 2>&1); then
      fail "$tc $style: the versioned library does not resolve before the rename: $out"
      continue
    fi
    cp "$vlib" "$vlib.orig"
    run_rename "$vlib" foo bar || continue
    renamed_in "$vlib.manifest" foo bar
    check_loads "$tc" "$vlib" "$vlib.manifest" || continue
    new=$(elflint_new "$vlib.orig" "$vlib")
    [ -z "$new" ] || { fail "$tc $style versioned: eu-elflint reports new problems: $new"; continue; }
    # An executable linked against the renamed library.  Its reference to
    # bar carries no version, and glibc binds such a reference to the first
    # symbol of the name in the hash chain with version index below 3.  When
    # both versions held the bytes of one "foo" string, the hidden foo@V1 is
    # now bar@V1 too (the tool warns about it); the rebuilt chains run from
    # the highest index down, as linkers write them, so the default, bar@@V2
    # (foo@@V2's function), still comes first.
    exe=$dir/callbar
    if ! $(tc_exe_cc "$tc") -O1 -o "$exe" "$WORK/callbar.c" -L"$dir" -lv -Wl,-rpath,"$dir"; then
      fail "$tc $style: cannot link an executable against the renamed library"
      continue
    fi
    got=$($run "$exe" 2>&1) || true
    if grep -q "warning: symbol [0-9]* 'foo' shares its name bytes with 'foo' and becomes 'bar'" "$vlib.err"; then
      echo "note: $tc $style versioned: both versions shared one name string (warned)"
    fi
    if [ "$got" != 2 ]; then
      fail "$tc $style versioned: a linked executable's bar returned '$got', not foo@@V2's 2"
      continue
    fi
    pass
    echo "ok $tc $style versioned"
  done

  # -r with -f/-t is a bad command line: status 2, and nothing changes.
  lib=$WORK/rebuild.$tc.so
  build_lib "$tc" 10 "$lib" -Wl,--hash-style=sysv
  cp "$lib" "$lib.orig"
  rc=0
  out=$("$TOVRIN" -r -f fn_1 -t gx_1 "$lib" 2>&1) || rc=$?
  if [ "$rc" -ne 2 ]; then
    fail "$tc: tovrin -r -f -t gave status $rc: $out"
  elif ! cmp -s "$lib" "$lib.orig"; then
    fail "$tc: tovrin -r -f -t changed the file"
  else
    pass
    echo "ok $tc: -r with -f/-t refused"
  fi
done
finish
