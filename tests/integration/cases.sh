#!/usr/bin/env bash
# Runs the rows of cases.txt: builds each row's library (once per run, with
# the shared fixtures), runs each of its edits, and judges the results.
#
#   cases.sh TOOL WORK [ARCH...]
#
# Only the rows of the toolchains for ARCH... run when any are named, and
# only those whose name (TOOLCHAIN.FLAGS.KIND.N.HASH, as the output shows
# it) matches the extended regular expression TOVRIN_CASES_ROWS when set.  The
# native build of the tool keeps what each of its runs gave (status,
# messages, bytes) in the run's shared fixtures; a build for another
# machine that finds them compares its own runs with them and leaves the
# judging to the native build, which judged those very bytes.  Without
# them, it judges its results itself.  With TOVRIN_CASES_SHARE=K/N, such a
# build runs only every Nth row from the Kth on: tests/run-all shares the
# rows between its two 32-bit builds.  Every check counts once, in the run
# that made it.  In the native build every row's library also runs with
# its section headers removed (edit_noshdrs).
source "$(dirname "$0")/support/common.sh" "$@"
export LC_ALL=C
GIVEN=$1
shift 2
ARCHES=" $* "
CASES=$SUPPORT/../cases.txt

NATIVE_TOOL=
[ "$(fact_machine "$GIVEN")" = Advanced_Micro_Devices_X86-64 ] && NATIVE_TOOL=1
# Every row also runs without section headers in the native build, and in
# another build of this machine's (TOVRIN_CASES_COMPARE=1: the POSIX file
# layer), whose runs are compared with the native build's like a 32-bit
# build's.
ALSO_NOSHDRS=$NATIVE_TOOL
if [ -n "${TOVRIN_CASES_COMPARE:-}" ]; then NATIVE_TOOL= ALSO_NOSHDRS=1; fi
REFS=
if [ -n "$FIXTURES" ]; then REFS=$FIXTURES/results; mkdir -p "$REFS"; fi
if [ -z "$NATIVE_TOOL" ]; then
  echo "the tool under test is not the native build: its runs are compared with the native build's where that ran"
fi

SUMMARY=$WORK/summary.txt
printf '%-52s %-11s %9s %9s\n' case placement "old size" "new size" >"$SUMMARY"

# --- Running the tool.
# tool LABEL STATUS ARGS... FILE: runs the tool on FILE in FILE's directory,
# so that its messages name FILE alike in every build.  Its status must be
# STATUS, and a refusal must leave FILE byte for byte as it was.  Its output
# is in FILE.LABEL.out and FILE.LABEL.err.  The native build keeps what the
# run gave; another build must give the same.
tool() {
  local label=$1 want=$2 f=${!#} rc=0 base run=tovrin
  shift 2
  forget_facts  # the run may rewrite the file whose facts are held
  base=${f##*/}
  [ $# -gt 1 ] && run+=" ${*:1:$#-1}"
  cp "$f" "$f.before"
  cd "${f%/*}"
  "$TOVRIN" "${@:1:$#-1}" "$base" >"$base.$label.out" 2>"$base.$label.err" || rc=$?
  keep_or_compare "$label" "$base" "$rc" || rc=differs
  cd "$OLDPWD"
  [ "$rc" = differs ] && return 1
  if [ "$rc" != "$want" ]; then
    fail "$CASE: $run: status $rc, not $want: $(grep -hv '^\*\*' "$f.$label.err" "$f.$label.out" | head -2)"
    return 1
  fi
  if [ "$rc" -ne 0 ] && ! cmp -s "$f" "$f.before"; then
    fail "$CASE: $run refused (status $rc) and changed the file"
    return 1
  fi
  pass
}

# keep_or_compare LABEL FILE STATUS, in FILE's directory: keeps the digests
# of the run's messages and of FILE, and its status, as the native build's,
# or compares them with those.
keep_or_compare() {
  local ref=$REFS/$CASEKEY.$1 sums
  [ -n "$REFS" ] || return 0
  [ -n "$NATIVE_TOOL" ] || [ -n "$COMPARE" ] || return 0
  sums="status $3"$'\n'$(sha1sum "$2.$1.out" "$2.$1.err" "$2")
  if [ -n "$NATIVE_TOOL" ]; then
    printf '%s\n' "$sums" >"$ref"
  elif [ "$sums" = "$(<"$ref")" ]; then
    pass
  else
    fail "$CASE: $1: not what the native build gave: $(diff <(echo "$sums") "$ref" | grep '^[<>]' | tr '\n' ' ')"
    return 1
  fi
}

# judge CHECK ARGS...: a check by the loaders, eu-elflint, readelf or strip.
# A build whose runs gave the native build's bytes leaves them to it.
judge() { [ -n "$COMPARE" ] || "$@"; }

# native_only CMD...: a run that the native build makes for every build: a
# second run on the result, -l, -r on a GNU-only input.  Another build
# whose first runs gave the native build's bytes would answer alike.  Fails
# where it does not run, so that what follows it with && does not either.
native_only() { [ -z "$COMPARE" ] && "$@"; }

# same_bytes A B WHAT: A and B are byte for byte the same.
same_bytes() { if cmp -s "$1" "$2"; then pass; else fail "$CASE: $3: $(cmp "$1" "$2" 2>&1 | head -1)"; fi; }

# --- The judges.
# loads FILE MANIFEST: a library loads and resolves every line of MANIFEST
# under each of its loaders; a PIE runs and finds its own symbols; both as
# they are and with the GNU-style table removed from a copy.
loads() {
  local f=$1 man=$2 exe out
  if [ "$KIND" != pie ]; then
    check_loads "$TC" "$f" "$man" || true
    return
  fi
  local exes=("$f")
  cp "$f" "$f.nognu"
  # Without a GNU-style table the copy is the file itself.
  [[ $("$DROPGNUHASH" "$f.nognu") == *" removed 0 "* ]] || exes+=("$f.nognu")
  for exe in "${exes[@]}"; do
    # shellcheck disable=SC2086  # a command prefix
    if ! out=$($(tc_run "$TC") "$exe" "$man" 2>&1); then
      fail "$CASE: $(basename "$exe") does not run or find its symbols: $(echo "$out" | head -3)"
      return
    fi
  done
  pass
}

# tables MODE FILE: the dynamic entries and sections of the tables after a
# conversion (MODE convert) or --keep-gnu-hash (keep).
tables() {
  local mode=$1 f=$2 gt name kept=yes F
  gt=$(gnu_tag "$LIB") name=$(kept_name "$mode" "$LIB")
  [ "$mode$HASH" = convertgnu ] && kept=no
  F=$'\n'$(facts "$f")$'\n'
  if ! [[ $F =~ $'\n'"dyn "[0-9]+" HASH " ]]; then
    fail "$CASE: no DT_HASH"
  elif ! [[ $F =~ $'\n'"section "[0-9]+" .hash HASH " ]]; then
    fail "$CASE: no .hash section of type HASH"
  elif [ $kept = no ] && [[ $F =~ $'\n'"dyn "[0-9]+" $gt " ]]; then
    fail "$CASE: DT_$gt is still there"
  elif [ $kept = yes ] && ! [[ $F =~ $'\n'"dyn "[0-9]+" $gt " ]]; then
    fail "$CASE: DT_$gt was removed"
  elif [ $kept = yes ] && ! [[ $F =~ $'\n'"section "[0-9]+" $name " ]]; then
    fail "$CASE: the $gt table's section is not $name"
  elif [ $kept = no ] && [[ $F =~ $'\n'"section "[0-9]+" "[^[:space:]]+" $gt " ]]; then
    fail "$CASE: a section of type $gt is left"
  else
    pass
  fi
}

# same_dynsym FILE: .dynsym as readelf shows it is the input's, entry for
# entry (MIPS ties its order to the GOT).
same_dynsym() {
  [ -f "$LIB.dynsym" ] || readelf --dyn-syms -W "$LIB" >"$LIB.dynsym"
  if cmp -s "$LIB.dynsym" <(readelf --dyn-syms -W "$1"); then pass
  else fail "$CASE: .dynsym changed"; fi
}

# layout FILE PLACE: e_entry and every p_align stay, no PT_LOAD is added but
# by the new-segment placement, and no two PT_LOADs that kept apart come to
# share a page.
layout() {
  local f=$1 added=0 msg
  [ "$2" = new-segment ] && added=1
  msg=$(
    [ "$(fact_header "$LIB" entry)" = "$(fact_header "$f" entry)" ] ||
      echo "e_entry moved from $(fact_header "$LIB" entry) to $(fact_header "$f" entry)"
    paste <(load_segments "$LIB") <(load_segments "$f") |
      awk -v added="$added" '/^\t/ && added-- > 0 { next }
           NF != 6 { print "the PT_LOAD segments changed in number"; exit }
           $6 < $3 { print "p_align of LOAD " NR - 1 " lowered from " $3 " to " $6 }'
    comm -13 <(shared_pages "$LIB") <(shared_pages "$f") | sed 's/$/ now share a page/')
  if [ -n "$msg" ]; then fail "$CASE: $(echo $msg)"; else pass; fi
}

# no_new_lint FILE: eu-elflint --gnu-ld reports nothing that it did not
# report of the input (it does not know MIPS, and reports much on any MIPS
# file).
no_new_lint() {
  local lint
  lint=$(elflint_new "$LIB" "$1")
  if [ -n "$lint" ]; then fail "$CASE: eu-elflint reports new problems: $lint"; else pass; fi
}

# strip_loads FILE: strip rewrites the file from its section headers, so the
# new tables must be described well enough to come through whole: the
# stripped file still loads.  A strip that refuses the linker's own file
# (binutils' riscv64 strip on lld 14's output: "not enough room for program
# headers") tests nothing, and what it makes of the result is not judged.
strip_loads() {
  local f=$1 strip
  strip=$(tc_strip "$TC")
  cp "$f" "$f.stripped"
  cp "$LIB" "$f.in.stripped"
  if ! $strip "$f.in.stripped" 2>/dev/null; then
    skip "$CASE: $strip refuses the input; the result is not stripped"
  elif $strip "$f.stripped" 2>"$f.strip.err"; then
    loads "$f.stripped" "$MAN"
  else
    fail "$CASE: strip refuses the result: $(head -1 "$f.strip.err")"
  fi
}

# phdr_problems FILE: what breaks the rules a loader relies on to find the
# program headers: PT_PHDR precedes every PT_LOAD and names the table at
# e_phoff, where a PT_LOAD maps it; PT_LOADs are sorted by address.
phdr_problems() {
  local f=$1 phoff es n=0 mapped=no last=-1 seen_load=no i t o v fs m a fl
  phoff=$(fact_header "$f" phoff) es=$(fact_header "$f" phentsize)
  n=$(facts "$f" | awk '$1 == "phdr" { n++ } END { print n + 0 }')
  while read -r i t o v fs m a fl; do
    o=$((o)) v=$((v)) fs=$((fs))
    case $t in
      PHDR)
        [ $seen_load = yes ] && echo "PT_PHDR [$i] follows a PT_LOAD"
        ((o == phoff && fs >= n * es)) || echo "PT_PHDR [$i] is not the table at e_phoff $phoff" ;;
      LOAD)
        seen_load=yes
        ((v < last)) && echo "PT_LOAD [$i] is out of address order"
        last=$v
        ((o <= phoff && phoff + n * es <= o + fs)) && mapped=yes ;;
    esac
  done < <(facts "$f" | awk '$1 == "phdr" { $1 = ""; print }')
  [ $mapped = yes ] || echo "no PT_LOAD maps the program header table"
}

# headers_sound FILE: the program headers keep the rules that the input
# kept (phdr_problems), and the SysV table lies in a read-only PT_LOAD, or
# in a writable one where the result line says so (a program whose table
# of program headers cannot move).
headers_sound() {
  local f=$1 msg hash said=no
  hash=$(($(section_field "$f" .hash addr)))
  grep -q '^\*\* Done: .*, in writable memory' "$f".*.out && said=yes
  msg=$(
    [ -f "$LIB.phdr_problems" ] || phdr_problems "$LIB" | sort >"$LIB.phdr_problems"
    comm -13 "$LIB.phdr_problems" <(phdr_problems "$f" | sort)
    w=no
    while read -r v m fl; do
      ((hash >= v && hash < v + m)) && [[ $fl == *W* ]] && w=yes
    done < <(facts "$f" | awk '$1 == "phdr" && $3 == "LOAD" { print $5, $7, $9 }')
    [ $w = yes ] && [ $said = no ] && echo ".hash lies in a writable PT_LOAD, and the run does not say so"
    [ $w = no ] && [ $said = yes ] && echo "the run says the table is in writable memory, but no writable PT_LOAD holds it")
  if [ -n "$msg" ]; then fail "$CASE: $(echo $msg)"; else pass; fi
}

# rewrite HOW IN OUT: IN rewritten by strip --strip-debug (HOW strip) or
# objcopy (HOW objcopy) as OUT; true when the program headers of what is
# loaded came through as they were (one that maps no memory, as riscv64's
# attributes, may lie elsewhere in the file).
rewrite() {
  local bin
  bin=$(tc_strip "$TC")
  [ "$1" = objcopy ] && bin=${bin%strip}objcopy
  if [ "$1" = strip ]; then "$bin" --strip-debug -o "$3" "$2"; else "$bin" "$2" "$3"; fi 2>"$3.err" &&
    cmp -s <(loaded_phdrs "$2") <(loaded_phdrs "$3")
}
loaded_phdrs() { facts "$1" | awk '$1 == "phdr" && $7 != "0x000000"'; }

# copies_whole FILE: strip --strip-debug and objcopy rewrite the file from
# its section headers, laying the segments out again; what they keep of
# the input's program headers they must keep of the result's.
copies_whole() {
  local f=$1 how
  for how in strip objcopy; do
    if rewrite $how "$f" "$f.$how"; then
      pass
    elif ! rewrite $how "$LIB" "$DIR/in.so.$how"; then
      skip "$CASE: $how does not keep the input's program headers either"
    else
      fail "$CASE: $how changes the result's program headers: $(head -1 "$f.$how.err") $(diff <(loaded_phdrs "$f") <(loaded_phdrs "$f.$how") | grep '^>' | head -2 | tr '\n' ' ')"
    fi
  done
}

# says FILE TEXT: the run's messages hold TEXT.
says() {
  if grep -qF -- "$2" "$1".*; then pass; else fail "$CASE: the messages do not say '$2': $(cat "$1".* | head -2)"; fi
}

# expect_placement PLACE GROWTH: the row's place= and grow<= hold.
expect_placement() {
  local want=${EXPECT[place]:-?}
  if [ "$want" = "?" ]; then
    skip "$CASE: no expected placement in the table (it was $1, $2 bytes)"
  elif [ "$want" != "$1" ]; then
    fail "$CASE: placed $1 (grew $2 bytes), not $want"
  elif [ -n "${EXPECT[grow]:-}" ] && (($2 > EXPECT[grow])); then
    fail "$CASE: grew $2 bytes, more than ${EXPECT[grow]}"
  else
    pass
  fi
}

# --- The edits.
edit_convert() {
  local f=$DIR/conv.so old new place
  cp "$LIB" "$f"
  tool convert 0 "$f" || return
  old=$(stat -c %s "$LIB") new=$(stat -c %s "$f")
  place=$(placement_of "$f.convert.out" "$old" "$new")
  printf '%-52s %-11s %9s %9s\n' "$ROW" "$place" "$old" "$new" >>"$SUMMARY"
  # The judges read the result, and nothing writes it until the next run.
  keep_facts "$f"
  judge expect_placement "$place" $((new - old))
  # A library whose SysV table finds every symbol is left as it is.
  [ "$place" = unchanged ] && same_bytes "$LIB" "$f" "a working library was rewritten"
  judge loads "$f" "$MAN"
  judge tables convert "$f"
  judge same_dynsym "$f"
  judge layout "$f" "$place"
  judge no_new_lint "$f"
  judge strip_loads "$f"
  # Only a new segment lies where strip and objcopy lay the file out anew.
  [ "$place" = new-segment ] && judge copies_whole "$f"
  judge headers_sound "$f"
  tool check 0 --check "$f"
  if [ "$HASH" = gnu ]; then
    # The linker's file: its GNU table finds every symbol, but a loader
    # that reads only DT_HASH finds none.
    cp "$LIB" "$DIR/gnu-only.so"
    native_only tool check-gnu-only 1 --check "$DIR/gnu-only.so" &&
      says "$DIR/gnu-only.so.check-gnu-only" "no SysV hash table (DT_HASH)"
  fi
  cp "$f" "$DIR/again.so"
  native_only tool again 0 "$DIR/again.so" && same_bytes "$f" "$DIR/again.so" "a second run changed the file"
  [ "$HASH" = both ] && judge kept_strings "$f"
  cp "$LIB" "$DIR/list.so"
  native_only tool list 0 -l "$DIR/list.so" && same_bytes "$LIB" "$DIR/list.so" "-l changed the file"
  if [ "$HASH" = gnu ]; then
    # -r converts, then fills the new table again, in the same order.
    cp "$LIB" "$DIR/r.so"
    native_only tool rebuild 0 -r "$DIR/r.so" && same_bytes "$f" "$DIR/r.so" "-r gives other bytes than a plain conversion"
  fi
}

# kept_strings FILE: a library that had both tables keeps its size and its
# strings: only the SysV table is refilled where it is.
kept_strings() {
  if [ "$(stat -c %s "$1")" != "$(stat -c %s "$LIB")" ] ||
     [ "$(dyn_value "$1" STRTAB) $(dyn_value "$1" STRSZ)" != "$(dyn_value "$LIB" STRTAB) $(dyn_value "$LIB" STRSZ)" ]; then
    fail "$CASE: a library with both tables grew or moved its strings"
  else
    pass
  fi
}

edit_keep() {
  local f=$DIR/keep.so
  cp "$LIB" "$f"
  tool keep 0 --keep-gnu-hash "$f" || return
  keep_facts "$f"
  judge loads "$f" "$MAN"
  judge tables keep "$f"
  judge dynamic_array "$f"
  judge headers_sound "$f"
  [ "${EXPECT[dyn]}" = moves ] && judge relro_said "$f"
  tool check 0 --check "$f" &&
    if [ "$(grep -c 'defined symbols found$' "$f.check.out")" = 2 ]; then pass
    else fail "$CASE: --check did not look through two tables: $(head -3 "$f.check.out" | tr '\n' ' ')"; fi
  judge no_new_lint "$f"
  cp "$f" "$DIR/keep-again.so"
  native_only tool again 0 "$DIR/keep-again.so" && same_bytes "$f" "$DIR/keep-again.so" "a second run changed the file"
}

# dynamic_array FILE: bfd and gold leave spare DT_NULL entries, so PT_DYNAMIC
# stays; lld leaves none, so it moves, and the .dynamic header follows it.
dynamic_array() {
  local f=$1 moved=stays
  [ "$(phdr_field "$f" DYNAMIC vaddr)" != "$(phdr_field "$LIB" DYNAMIC vaddr)" ] && moved=moves
  if [ "$moved" != "${EXPECT[dyn]}" ]; then
    fail "$CASE: the dynamic array $moved, expected: ${EXPECT[dyn]}"
  elif [ "$(section_field "$f" .dynamic addr)" != "$(phdr_field "$f" DYNAMIC vaddr)" ]; then
    fail "$CASE: the .dynamic header is not at PT_DYNAMIC"
  else
    pass
  fi
}

# relro_said FILE: a moved array that was in PT_GNU_RELRO (as readelf shows
# the input) has left it, and the run said so; one that was not, not.
relro_said() {
  local dyn relro_lo relro_size was=no said=no
  dyn=$(phdr_field "$LIB" DYNAMIC vaddr)
  if relro_lo=$(phdr_field "$LIB" GNU_RELRO vaddr); then
    relro_size=$(phdr_field "$LIB" GNU_RELRO memsz)
    ((dyn >= relro_lo && dyn - relro_lo < relro_size)) && was=yes
  fi
  grep -q '^\*\* The moved dynamic array is outside PT_GNU_RELRO' "$1.keep.out" && said=yes
  if [ "$was" = "$said" ]; then pass
  else fail "$CASE: the array was in PT_GNU_RELRO: $was; the run said it left: $said"; fi
}

edit_rehash() {
  local f=$DIR/rehash.so z=$DIR/zeroed.so want=0 off nbucket w
  [ "${EXPECT[table]}" = misses ] && want=1
  # --check sees what the loader sees: lld's table misses the UTF-8 names.
  cp "$LIB" "$f"
  tool linker-check "$want" --check "$f" && same_bytes "$LIB" "$f" "--check changed the file"
  [ "$want" = 1 ] && says "$f.linker-check" "missing:" && judge loader_misses "$LIB"
  # Zeroed buckets: every lookup ends at once.
  cp "$LIB" "$z"
  off=$(section_field "$z" .hash off)
  w=$(sysv_word "$z")
  nbucket=$(read_uint "$z" "$off" "$w")
  dd if=/dev/zero of="$z" bs="$w" seek=$((off / w + 2)) count="$nbucket" conv=notrunc status=none
  tool zeroed-check 1 --check "$z" && says "$z.zeroed-check" "missing:"
  corrupt_sysv "$f"
  judge loader_misses "$f"
  tool rehash 0 -r "$f" || return
  judge loads "$f" "$MAN"
  tool check 0 --check "$f"
  judge no_new_lint "$f"
  # The rebuilt table is exactly the loader's: a second -r changes nothing.
  cp "$f" "$DIR/rehash-again.so"
  native_only tool again 0 -r "$DIR/rehash-again.so" && same_bytes "$f" "$DIR/rehash-again.so" "a second -r changed the file"
}

# loader_misses FILE: the loader does not resolve every name through FILE's
# table, so that the case proves something.
loader_misses() {
  # shellcheck disable=SC2086  # a command prefix
  if $(tc_run "$TC") "$WORK/loadcheck.$TC" "$1" "$MAN" >/dev/null 2>&1; then
    fail "$CASE: the loader resolves every name through $(basename "$1"): the case proves nothing"
  else
    pass
  fi
}

# renamed_in MANIFEST OLD NEW: OLD's line now names NEW, and OLD must be gone.
renamed_in() {
  awk -v o="$2" -v n="$3" '$1 == o { $1 = n } { print }' "$1" >"$1.tmp"
  echo "! $2" >>"$1.tmp"
  mv "$1.tmp" "$1"
}

# rename F MANIFEST OLD NEW: -f OLD -t NEW on F, which says so and leaves no
# GNU-style table in use, which would still hash OLD.
rename() {
  local f=$1 man=$2 old=$3 new=$4
  tool "rename-$new" 0 -f "$old" -t "$new" "$f" || return
  if ! grep -qxF "** Rename dynamic symbol: $old -> $new" "$f.rename-$new.out"; then
    fail "$CASE: no rename line for $old: $(head -2 "$f.rename-$new.out")"
  elif has_dyn "$f" "$(gnu_tag "$f")"; then
    fail "$CASE: DT_$(gnu_tag "$f") is left after renaming $old"
  else
    pass
  fi
  renamed_in "$man" "$old" "$new"
}

UTF_OLD=$(printf 'caf\xc3\xa9_4_\xe6\x97\xa5')
UTF_NEW=$(printf 'tea\xc3\xa9_4_\xe6\x97\xa5')

edit_rename() {
  local f=$DIR/rename.so man=$DIR/rename.manifest tail=apart
  [ "$KIND" = ver ] && { rename_versioned; return; }
  cp "$LIB" "$f"
  cp "$MAN" "$man"
  rename "$f" "$man" fn_3 gx_3 || return
  judge loads "$f" "$man"
  rename "$f" "$man" "$UTF_OLD" "$UTF_NEW" || return
  judge loads "$f" "$man"
  # The tool renames xfoo too when it holds foo's bytes, and says so.
  rename "$f" "$man" foo bar || return
  if grep -q "warning: symbol [0-9]* 'xfoo' shares its name bytes with 'foo' and becomes 'xbar'" "$f.rename-bar.err"; then
    tail=shared
    renamed_in "$man" xfoo xbar
  fi
  if [ "${EXPECT[tail]:-?}" = "?" ]; then
    skip "$CASE: no expected tail= in the table (it was $tail)"
  elif [ "$tail" != "${EXPECT[tail]}" ]; then
    fail "$CASE: foo's name and xfoo's: $tail, not ${EXPECT[tail]}: $(head -2 "$f.rename-bar.err")"
  elif cat "$f".rename-*.err | grep -v 'shares its name bytes' | grep -q .; then
    fail "$CASE: unexpected warnings: $(cat "$f".rename-*.err | head -2)"
  else
    pass
  fi
  judge loads "$f" "$man"
  judge no_new_lint "$f"
}

# The two-version function: the rename passes over the hidden foo@V1 and
# renames foo@@V2, whose version index becomes 1 (global).
rename_versioned() {
  local f=$DIR/v/libv.so man=$DIR/v/libv.manifest
  mkdir -p "$DIR/v"
  cp "$LIB" "$f"
  cp "$MAN" "$man"
  judge resolves_first "$f" "$man"
  rename "$f" "$man" foo bar || return
  judge loads "$f" "$man"
  judge no_new_lint "$f"
  judge calls_bar "$f"
}

# resolves_first LIB MANIFEST: before the rename, the loader gives the bare
# name's default version (the library has only the linker's tables).
resolves_first() {
  local out
  # shellcheck disable=SC2086  # a command prefix
  if out=$($(tc_run "$TC") "$WORK/loadcheck.$TC" "$1" "$2" 2>&1); then pass
  else fail "$CASE: the versioned library does not resolve before the rename: $(echo "$out" | head -2)"; fi
}

# calls_bar LIB: a program linked against LIB calls bar with no version.
# glibc binds such a reference to the first symbol of the name in the hash
# chain with version index below 3.  When both versions held the bytes of
# one "foo" string, the hidden foo@V1 is now bar@V1 too (the tool warns);
# the rebuilt chains run from the highest index down, as linkers write
# them, so the default, bar@@V2 (foo@@V2's function), still comes first.
calls_bar() {
  local dir got
  dir=$(dirname "$1")
  if ! $(tc_exe_cc "$TC") -O1 -o "$dir/callbar" "$SUPPORT/callbar.c" -L"$dir" -lv -Wl,-rpath,"$dir" 2>"$dir/callbar.log"; then
    fail "$CASE: cannot link a program against the renamed library: $(head -1 "$dir/callbar.log")"
    return
  fi
  # shellcheck disable=SC2086  # a command prefix
  got=$($(tc_run "$TC") "$dir/callbar" 2>&1) || true
  if [ "$got" = 2 ]; then pass; else fail "$CASE: the program's bar returned '$got', not foo@@V2's 2"; fi
}

# Extended numbering: the library rewritten into each form converts to the
# plain library's result rewritten into the same form, which --check
# passes.  glibc's loader reads e_phnum as it is, so a PN_XNUM library
# loads before and after in no loader; the other two forms load.
edit_extnum() {
  local form f plain=$DIR/extnum-plain.so
  cp "$LIB" "$plain"
  "$TOVRIN" -q "$plain" || { fail "$CASE: the plain library does not convert"; return; }
  for form in shnum shstrndx phnum; do
    f=$DIR/extnum-$form.so
    cp "$LIB" "$f"
    "$EXTNUM" "$form" "$f"
    tool "extnum-$form" 0 "$f" || continue
    cp "$plain" "$f.want"
    "$EXTNUM" "$form" "$f.want"
    same_bytes "$f.want" "$f" "$form: not the plain library's result in the same form"
    tool "extnum-$form-check" 0 --check "$f"
    [ "$form" = phnum ] || judge loads "$f" "$MAN"
  done
}

# Without section headers, as sstrip-like tools leave a library, only the
# dynamic array describes it.  Every row also runs so: the conversion gives
# a library that loads through DT_HASH alone and that --check passes; -r
# gives a GNU-only input the conversion's bytes; a rename resolves.  A row
# refused whole is refused so too.
edit_noshdrs() {
  local f=$DIR/noshdrs.so r=$DIR/noshdrs-r.so n=$DIR/noshdrs-rename.so man=$DIR/noshdrs.manifest
  cp "$LIB" "$f"
  "$NOSHDRS" "$f"
  if [ "$EDITS" = refuse ]; then
    tool noshdrs 1 "$f"
    return
  fi
  cp "$f" "$r"
  cp "$f" "$n"
  tool noshdrs 0 "$f" || return
  # lld 14's own table misses names (table=misses): -r mends it.
  if [ "${EXPECT[table]:-}" != misses ]; then
    judge loads "$f" "$MAN"
    tool noshdrs-check 0 --check "$f"
  fi
  if tool noshdrs-r 0 -r "$r"; then
    if [ "$HASH" = gnu ]; then
      same_bytes "$f" "$r" "-r gives other bytes than a plain conversion"
    else
      judge loads "$r" "$MAN"
      tool noshdrs-r-check 0 --check "$r"
    fi
  fi
  cp "$MAN" "$man"
  if [ "$KIND" = ver ]; then rename "$n" "$man" foo bar || return
  elif [ "$KIND" = bssonly ]; then rename "$n" "$man" bss_only bss_once || return
  elif [ "$KIND" = reach ]; then rename "$n" "$man" reach_probe reach_proof || return
  else rename "$n" "$man" fn_3 gx_3 || return; fi
  judge loads "$n" "$man"
  tool noshdrs-rename-check 0 --check "$n"
}

# The size of the relocation table (DT_RELSZ, else DT_RELASZ) reaches past
# the end of its segment's file data, four entries into the padding behind
# it: a loader reads the zeros there as R_*_NONE, and the library still
# loads.  The conversion must put its table elsewhere (or refuse): in that
# range, glibc would read it as relocations ("unexpected reloc type").
# Little-endian files only (patch_word).
edit_relsz() {
  local f=$DIR/relsz.so tag=RELSZ n=2 w=4 at end ent size hash place
  has_dyn "$LIB" REL || tag=RELASZ n=3
  [ "$(fact_header "$LIB" class)" = 64 ] && w=8
  at=$(dyn_value "$LIB" "${tag%SZ}") ent=$((n * w))
  end=$(facts "$LIB" | awk -v a="$at" '$1 == "phdr" && $3 == "LOAD" && a >= $5 + 0 { print $5 " " $6 }' |
    while read -r v fs; do v=$((v)) fs=$((fs)); ((at < v + fs)) && echo $((v + fs)); done | head -1)
  size=$(((end - at + ent - 1) / ent * ent + 4 * ent))
  cp "$LIB" "$f"
  patch_word "$f" $(($(phdr_field "$f" DYNAMIC off) + $(dyn_index "$f" "$tag") * 2 * w + w)) "$w" "$size"
  if [ "$(dyn_value "$f" "$tag")" != "$size" ]; then fail "$CASE: DT_$tag was not patched"; return; fi
  judge loads_as_is "$f" || return
  tool relsz 0 "$f" || return
  place=$(placement_of "$f.relsz.out" "$(stat -c %s "$LIB")" "$(stat -c %s "$f")")
  hash=$(($(section_field "$f" .hash addr)))
  if ((hash + $(section_field "$f" .hash size) > at && hash < at + size)); then
    fail "$CASE: the table ($place, at $hash) lies in DT_${tag%SZ}'s range $at+$size"
  else
    pass
  fi
  judge loads "$f" "$MAN"
  tool relsz-check 0 --check "$f"
}

# loads_as_is FILE: glibc's loader takes FILE as it is (a GNU-only input has
# no table to look up by without its GNU one).
loads_as_is() {
  local out
  # shellcheck disable=SC2086  # a command prefix
  if out=$($(tc_run "$TC") "$WORK/loadcheck.$TC" "$1" "$MAN" 2>&1); then pass
  else fail "$CASE: the patched input does not load, and proves nothing: $(echo "$out" | head -2)"; return 1; fi
}

edit_cut() {
  head -c 2000 "$LIB" >"$DIR/cut.so"
  tool cut-r 1 -r "$DIR/cut.so"
  tool cut-l 0 -l "$DIR/cut.so"
}

# Damage done to a copy of a 64-bit library: each must be refused.
damage_no_strsz() { patch_word "$1" $(($(phdr_field "$1" DYNAMIC off) + $(dyn_index "$1" STRSZ) * 16)) 8 21; }  # DT_DEBUG
damage_no_strtab() { patch_word "$1" $(($(phdr_field "$1" DYNAMIC off) + $(dyn_index "$1" STRTAB) * 16)) 8 21; }
damage_no_dynamic() { patch_word "$1" $(($(fact_header "$1" phoff) + $(phdr_field "$1" DYNAMIC index) * 56)) 4 0; }  # PT_NULL
dyn_index() { facts "$1" | awk -v t="$2" '$1 == "dyn" && $3 == t { print $2; exit }'; }

edit_damaged() {
  local damage bad CASE
  for damage in no_strsz no_strtab no_dynamic; do
    CASE="$ROW damaged ($damage)"
    bad=$DIR/$damage.so
    cp "$LIB" "$bad"
    "damage_$damage" "$bad"
    cmp -s "$LIB" "$bad" && { fail "$CASE: $damage: the damage did not change the file"; continue; }
    tool "$damage" 1 "$bad"
  done
}

edit_refuse() {
  cp "$LIB" "$DIR/refused.so"
  tool refuse 1 "$DIR/refused.so" && says "$DIR/refused.so.refuse" "${EXPECT[says]//_/ }"
}

# --- The inputs.
# objects TC N: the objects of a library of N generated functions, compiled
# once per compiler and target, and linked as often as needed.
objects() {
  local tc=$1 n=$2 src=$WORK/src.$2.c obj=$WORK/obj.${1%-*}.$2.o bss=$WORK/bss.${1%-*}.o
  [ -f "$src" ] || gen_source "$n" "$src" "$WORK/src.$n.manifest"
  [ -f "$obj" ] || $(tc_cc "$tc") -c -fPIC -O1 -o "$obj" "$src" 2>>"$WORK/compile.log"
  [ -f "$bss" ] || $(tc_cc "$tc") -c -fPIC -O1 -o "$bss" "$SUPPORT/bss.c" 2>>"$WORK/compile.log"
  echo "$obj $bss"
}

# build_input: the row's library or PIE as LIB, its manifest as MAN, or from
# the run's shared fixtures.
build_input() {
  local key ldflags=() objs main
  [ "$FLAGS" = - ] || ldflags=("${FLAGS//@/$SUPPORT/}")
  key=$(fixture_key case "$KIND" "$(tc_cc "$TC")" "$N" "$HASH" "$FLAGS" "$(declare -f gen_source objects)" \
    "$(cat "$SUPPORT/bss.c" "$SUPPORT/bigbss.c" "$SUPPORT/selfcheck.c" "$SUPPORT/ver.c" "$SUPPORT/ver.map" "$SUPPORT/version.map" "$SUPPORT/bssonly.c" "$SUPPORT/reach.c")")
  fixture_get "$key" "$LIB" "$MAN" && return 0
  case $KIND in
    lib | pie | bigbss)
      objs=$(objects "$TC" "$N")
      { cat "$WORK/src.$N.manifest"; printf 'bss_probe 4242\nxfoo 1001\nfoo 1002\n'; } >"$MAN"
      if [ "$KIND" = bigbss ]; then
        $(tc_cc "$TC") -c -fPIC -O1 -o "$LIB.bigbss.o" "$SUPPORT/bigbss.c" || return
        objs="$objs $LIB.bigbss.o"
        echo 'big_bss_probe 4343' >>"$MAN"
      fi
      if [ "$KIND" != pie ]; then
        # shellcheck disable=SC2086  # a list of objects
        $(tc_cc "$TC") -shared -o "$LIB" $objs -Wl,--hash-style="$HASH" "${ldflags[@]}" || return
      else
        main=$WORK/selfcheck.${TC%-*}.o
        [ -f "$main" ] || $(tc_cc "$TC") -c -fPIE -O1 -o "$main" "$SUPPORT/selfcheck.c" || return
        # shellcheck disable=SC2086
        $(tc_cc "$TC") -fPIE -pie -o "$LIB" $objs "$main" -ldl -Wl,--hash-style="$HASH" "${ldflags[@]}" || return
      fi
      ;;
    bssonly)
      echo 'bss_only 4545' >"$MAN"
      $(tc_cc "$TC") -shared -fPIC -O1 -nostdlib -o "$LIB" "$SUPPORT/bssonly.c" -Wl,--hash-style="$HASH" "${ldflags[@]}" || return
      ;;
    reach)
      echo 'reach_probe 4646' >"$MAN"
      $(tc_cc "$TC") -shared -fPIC -O1 -o "$LIB" "$SUPPORT/reach.c" -Wl,--hash-style="$HASH" "${ldflags[@]}" || return
      ;;
    ver)
      printf 'foo 2\nother 3\n' >"$MAN"
      $(tc_cc "$TC") -shared -fPIC -O1 -o "$LIB" "$SUPPORT/ver.c" -Wl,--hash-style="$HASH" "${ldflags[@]}" || return
      ;;
  esac
  fixture_put "$key" "$LIB" "$MAN"
}

# styled: the linker made the tables that --hash-style asked for.
styled() {
  local gt sysv=no gnu=no
  gt=$(gnu_tag "$LIB")
  has_dyn "$LIB" HASH && sysv=yes
  has_dyn "$LIB" "$gt" && gnu=yes
  case $HASH:$sysv:$gnu in
    gnu:no:yes | both:yes:yes | sysv:yes:no) return 0 ;;
  esac
  fail "$ROW: the linker did not make the tables of --hash-style=$HASH (DT_HASH: $sysv, DT_$gt: $gnu)"
  return 1
}

# --- The rows.
share=${TOVRIN_CASES_SHARE:-0/1}
[ -z "$NATIVE_TOOL" ] || share=0/1
index=-1
while read -r -u 3 TC FLAGS KIND N HASH EDITS rest; do
  case $TC in '' | '#'*) continue ;; esac
  index=$((index + 1))
  ((index % ${share#*/} == ${share%/*})) || continue
  [ "$ARCHES" = "  " ] || [[ $ARCHES == *" ${TC_ARCH[$TC]:-?} "* ]] || continue
  flabel=plain
  [ "$FLAGS" = - ] || { flabel=${FLAGS#-Wl,}; flabel=${flabel//[,=@]/_}; }
  ROW=$TC.$flabel.$KIND.$N.$HASH
  [[ -z ${TOVRIN_CASES_ROWS:-} || $ROW =~ $TOVRIN_CASES_ROWS ]] || continue
  declare -A EXPECT=()
  for word in $rest; do
    case $word in
      *'<='*) EXPECT[${word%%<=*}]=${word#*<=} ;;
      *=*) EXPECT[${word%%=*}]=${word#*=} ;;
    esac
  done
  if why=$(toolchain_missing "$TC"); then
    skip "$ROW: toolchain $TC: $why"
    continue
  fi
  DIR=$WORK/cases/$ROW
  mkdir -p "$DIR"
  LIB=$DIR/in.so MAN=$DIR/in.manifest
  if ! build_input >"$DIR/build.log" 2>&1; then
    fail "$ROW: does not build: $(grep -m1 . "$DIR/build.log")"
    continue
  fi
  FACTS_FILE=$LIB FACTS_KEPT=$(FACTS_FILE= facts "$LIB")
  LIBSUM=$(sha1sum <"$LIB") STYLED=
  # Every row runs without section headers too, in the native build; a
  # build for another machine, whose every run is emulated, runs those
  # edits through its unit tests.
  extra=
  [ -z "$ALSO_NOSHDRS" ] || extra=noshdrs
  for edit in ${EDITS//,/ } $extra; do
    CASE="$ROW $edit"
    CASEKEY=$(fixture_key "$TC $FLAGS $KIND $N $HASH" "$edit" "$LIBSUM")
    COMPARE=
    if [ -z "$NATIVE_TOOL" ] && [ -n "$REFS" ] && [ -f "$REFS/$CASEKEY.done" ]; then COMPARE=1; fi
    if [ -z "$COMPARE" ] && [ "$EDITS" != refuse ]; then
      # Asked once per row: the library does not change.
      [ -n "$STYLED" ] || { if styled; then STYLED=yes; else STYLED=no; fi; }
      [ "$STYLED" = yes ] || continue
    fi
    failures=$FAILURES
    # A failed check is counted and the edit goes on, or returns: set -e
    # does not stop the run inside it.
    "edit_$edit" || true
    if [ -n "$NATIVE_TOOL" ] && [ -n "$REFS" ] && [ "$FAILURES" = "$failures" ]; then touch "$REFS/$CASEKEY.done"; fi
    [ "$FAILURES" = "$failures" ] && echo "ok $CASE${COMPARE:+ (same as the native build)}"
  done
done 3<"$CASES"

echo
cat "$SUMMARY"
finish
