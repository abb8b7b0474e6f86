#!/usr/bin/env bash
# What the conversion costs over real libraries: converts a copy of every
# GNU-only shared library under the given directories (with -o, so nothing
# there changes) and prints, per placement, how many libraries took it,
# their median, largest and total growth, and how many results have their
# new table in a writable segment.
#
#   bash bench/growth.sh TOVRIN [DIR...]
#
# Run by hand (ctest and tests/run-all never run it); it needs readelf.
# The directories default to this machine's own libraries and the cross
# sysroots the tests install.  One line per library goes to
# WORK/growth.tsv (WORK: $TMPDIR or /tmp, then growth.XXXXXX): path,
# placement, old size, new size, writable (yes/no), or "refused" with the
# tool's message.
set -uo pipefail
TOVRIN=$(realpath "${1:?usage: growth.sh TOVRIN [DIR...]}")
shift
DIRS=("$@")
[ ${#DIRS[@]} -gt 0 ] || DIRS=(/usr/lib/x86_64-linux-gnu /usr/lib/i386-linux-gnu /usr/aarch64-linux-gnu
  /usr/arm-linux-gnueabihf /usr/riscv64-linux-gnu /usr/powerpc64le-linux-gnu /usr/mips64el-linux-gnuabi64)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/growth.XXXXXX")
OUT=$WORK/growth.tsv
: >"$OUT"

# gnu_only FILE: a shared object with DT_GNU_HASH (or DT_MIPS_XHASH) and no
# DT_HASH.
gnu_only() {
  local d
  d=$(readelf -hd "$1" 2>/dev/null) || return 1
  [[ $d == *"Type:"*"DYN"* ]] || return 1
  [[ $d == *"(GNU_HASH)"* || $d == *"(MIPS_XHASH)"* ]] && [[ $d != *"(HASH)"* ]]
}

# placement OUT OLD NEW: the placement the run's lines name.
placement() {
  if grep -q 'behind the last segment' "$1"; then echo tail
  elif grep -q 'in a new segment' "$1"; then echo new-segment
  elif grep -q 'in the padding' "$1"; then echo padding
  elif [ "$2" = "$3" ]; then echo padding
  else echo in-segment; fi
}

# writable FILE: whether .hash lies in a PT_LOAD with PF_W.
writable() {
  local addr
  addr=$(readelf -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] \.hash  *HASH  *\([0-9a-f]*\) .*/\1/p' | head -1)
  [ -n "$addr" ] || { echo unknown; return; }
  readelf -lW "$1" | awk -v a=$((16#$addr)) '
    $1 == "LOAD" { v = strtonum_($3); m = strtonum_($6); if (a >= v && a < v + m) w = ($0 ~ / RW/ ? "yes" : "no") }
    function strtonum_(h,   n, i, c) { n = 0; h = tolower(substr(h, 3));
      for (i = 1; i <= length(h); i++) { c = index("0123456789abcdef", substr(h, i, 1)) - 1; n = n * 16 + c } return n }
    END { print w ? w : "unknown" }'
}

n=0
while IFS= read -r -d '' f; do
  gnu_only "$f" || continue
  n=$((n + 1))
  out=$WORK/out.so
  rm -f "$out"
  if "$TOVRIN" -o "$out" "$f" >"$WORK/run.out" 2>"$WORK/run.err"; then
    old=$(stat -c %s "$f") new=$(stat -c %s "$out")
    printf '%s\t%s\t%s\t%s\t%s\n' "$f" "$(placement "$WORK/run.out" "$old" "$new")" "$old" "$new" "$(writable "$out")" >>"$OUT"
  else
    printf '%s\trefused\t%s\n' "$f" "$(head -1 "$WORK/run.err")" >>"$OUT"
  fi
done < <(find "${DIRS[@]}" -name '*.so*' -type f -print0 2>/dev/null | sort -z)

echo "$n GNU-only libraries; per placement: count, median, largest and total growth in bytes, tables in writable memory"
awk -F'\t' '
  $2 == "refused" { refused++; next }
  { g = $4 - $3; n[$2]++; tot[$2] += g; if (g > max[$2]) max[$2] = g; all[$2, n[$2]] = g
    if ($5 == "yes") w[$2]++; total += g; count++; if ($5 == "yes") wall++ }
  END {
    for (p in n) {
      k = n[p]; for (i = 1; i <= k; i++) s[i] = all[p, i]
      for (i = 2; i <= k; i++) { x = s[i]; for (j = i - 1; j >= 1 && s[j] > x; j--) s[j + 1] = s[j]; s[j + 1] = x }
      printf "%-12s %6d %12d %12d %14d %6d\n", p, k, s[int((k + 1) / 2)], max[p], tot[p], w[p]
    }
    printf "%-12s %6d %12s %12s %14d %6d\n", "all", count, "", "", total, wall
    printf "refused: %d\n", refused
  }' "$OUT"
echo "per library: $OUT"
