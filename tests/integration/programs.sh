#!/usr/bin/env bash
# Real programs of this machine, converted: PIE executables that have only a
# GNU hash table, whose table of program headers cannot move (the kernel,
# and qemu-user, compute AT_PHDR from e_phoff).  For each, a copy is
# converted and then:
#   - the run succeeds and its result line says where the table went, and
#     that it lies in writable memory when it does (readelf agrees);
#   - DT_HASH is there and DT_GNU_HASH is gone, so glibc's loader finds the
#     program's symbols (which come first in every lookup) through DT_HASH;
#   - --check passes; eu-elflint --gnu-ld reports nothing new;
#   - --version gives the original's output and status, natively and under
#     qemu-x86_64, and bash runs a script.
# The placement of each is printed at the end.
source "$(dirname "$0")/support/common.sh" "$@"

SUMMARY=$WORK/summary.txt
: >"$SUMMARY"

# writable_holds FILE ADDR: a writable PT_LOAD maps ADDR.
writable_holds() {
  local addr=$2
  facts "$1" | awk '$1 == "phdr" && $3 == "LOAD" && $9 ~ /W/ { print $5, $7 }' |
    while read -r v m; do ((addr >= v && addr < v + m)) && echo yes; done | grep -q yes
}

# same_run PROG COPY ARGS...: COPY gives PROG's output and status.
same_run() {
  local prog=$1 copy=$2 want got
  shift 2
  want=$("$prog" "$@" 2>&1; echo "status $?")
  got=$("${RUNNER[@]}" "$copy" "$@" 2>&1; echo "status $?")
  if [ "$got" = "$want" ]; then pass
  else fail "$(basename "$prog")${RUNNER:+ under ${RUNNER[*]}} $*: $(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | head -2 | tr '\n' ' ')"; fi
}

converted=0
for prog in /usr/bin/bash /usr/bin/env /usr/bin/ls; do
  name=$(basename "$prog")
  if [ ! -f "$prog" ]; then skip "$prog: not on this machine"; continue; fi
  F=$'\n'$(facts "$prog")$'\n'
  if ! [[ $F == *$'\nphdr '[0-9]*' INTERP '* ]] || has_dyn "$prog" HASH || ! has_dyn "$prog" GNU_HASH; then
    skip "$prog: not a program with only a GNU hash table"
    continue
  fi
  f=$WORK/$name
  cp "$prog" "$f"
  if ! "$TOVRIN" "$f" >"$f.out" 2>"$f.err"; then
    fail "$name: refused: $(head -2 "$f.err")"
    continue
  fi
  converted=$((converted + 1))
  place=$(placement_of "$f.out" "$(stat -c %s "$prog")" "$(stat -c %s "$f")")
  line=$(grep '^\*\* Done:' "$f.out")
  hash=$(dyn_value "$f" HASH)
  if [ "$hash" = 0 ] || has_dyn "$f" GNU_HASH; then
    fail "$name: DT_HASH missing or DT_GNU_HASH kept"
  elif writable_holds "$f" "$hash" && [[ $line != *", in writable memory"* ]]; then
    fail "$name: the table lies in writable memory, and the run does not say so: $line"
  elif ! writable_holds "$f" "$hash" && [[ $line == *"writable"* ]]; then
    fail "$name: the run says writable memory, but no writable PT_LOAD holds the table: $line"
  else
    pass
  fi
  if "$TOVRIN" --check "$f" >"$f.check" 2>&1; then pass; else fail "$name: --check: $(tail -2 "$f.check")"; fi
  lint=$(elflint_new "$prog" "$f")
  if [ -n "$lint" ]; then fail "$name: eu-elflint reports new problems: $lint"; else pass; fi
  RUNNER=()
  same_run "$prog" "$f" --version
  # shellcheck disable=SC2016  # the converted bash expands it
  [ "$name" = bash ] && same_run "$prog" "$f" -c 'f() { echo "$((6 * 7)) $#"; }; f a b; exit 3'
  if command -v qemu-x86_64 >/dev/null; then
    RUNNER=(qemu-x86_64)
    same_run "$prog" "$f" --version
  else
    skip "$name: qemu-x86_64 is not installed: not run under qemu-user"
  fi
  printf '%-6s %-11s %9s %9s  %s\n' "$name" "$place" "$(stat -c %s "$prog")" "$(stat -c %s "$f")" "$line" >>"$SUMMARY"
done
[ "$converted" -gt 0 ] || skip "no program of this machine has only a GNU hash table"
echo
cat "$SUMMARY"
finish
