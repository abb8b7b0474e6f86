#!/usr/bin/env bash
# A tree of libraries in one run: every GNU-only shared library of a
# directory (by default /usr/lib/x86_64-linux-gnu, copied), converted by one
# run of tovrin over all of them, against `cp` of the same files; each
# followed by `sync -f` on the file system.  Also one run of the tool per
# file, as `find -exec tovrin {} \;` would do it.
#
# Run by hand (ctest and tests/run-all never run it):
#
#   bash bench/tree.sh NEW_TOVRIN [OLD_TOVRIN] [WORKDIR]
#
# It needs hyperfine and readelf.  Environment: RUNS (timed runs per
# command, default 5), TREE (the directory to take the libraries from), XFS
# (1, the default: as root with mkfs.xfs, also on an XFS loop image with
# reflink).  Output: one markdown table per file system on stdout.
set -euo pipefail

NEW=$(realpath "$1")
OLD=${2:+$(realpath "$2")}
WORK=${3:-/tmp/tovrin-tree}
RUNS=${RUNS:-5}
TREE=${TREE:-/usr/lib/x86_64-linux-gnu}
XFS=${XFS:-1}

for tool in hyperfine readelf python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

rm -rf "$WORK"
mkdir -p "$WORK/src"
MNT=
cleanup() {
  if [ -n "$MNT" ]; then
    umount "$MNT" 2>/dev/null || true
    rmdir "$MNT" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The GNU-only shared libraries: ELF type DYN, DT_GNU_HASH and no DT_HASH.
for f in "$TREE"/*.so*; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  d=$(readelf -hd "$f" 2>/dev/null) || continue
  grep -q 'DYN (' <<<"$d" && grep -q '(GNU_HASH)' <<<"$d" && ! grep -q '(HASH)' <<<"$d" || continue
  cp --reflink=never "$f" "$WORK/src/"
done
N=$(find "$WORK/src" -type f | wc -l)
MB=$(du -sm "$WORK/src" | cut -f1)

summarise() {
  python3 - "$1" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["command"], f'{1000 * r["median"]:.0f}', f'{1000 * r["min"]:.0f}')
EOF
}

# bench DIR: the table for the file system that holds DIR.
bench() {
  local dir=$1 fs
  fs=$(df -T "$dir" | awk 'NR == 2 {print $2}')
  cp -r --reflink=never "$WORK/src" "$dir/master"
  local restore="rm -rf $dir/a $dir/b && cp -r --reflink=never $dir/master $dir/a && sync -f $dir"
  local args=(--runs "$RUNS" --export-json "$WORK/$fs.json" --style none)
  args+=(--prepare "$restore" -n cp "cp -r $dir/a $dir/b && sync -f $dir")
  args+=(--prepare "$restore" -n new "$NEW -q $dir/a/* && sync -f $dir")
  args+=(--prepare "$restore" -n new-per-file "for f in $dir/a/*; do $NEW -q \$f; done && sync -f $dir")
  [ -n "$OLD" ] && args+=(--prepare "$restore" -n old "$OLD -q $dir/a/* && sync -f $dir")
  hyperfine "${args[@]}" >/dev/null
  declare -A med=() min=()
  while read -r name m n; do med[$name]=$m min[$name]=$n; done < <(summarise "$WORK/$fs.json")
  # Peak memory of one run over the tree.
  eval "$restore"
  local rss
  rss=$(/usr/bin/time -f %M "$NEW" -q "$dir"/a/* 2>&1 >/dev/null | tail -1)
  echo
  echo "### $N GNU-only libraries ($MB MB) on $fs: median (min) of $RUNS runs, ms, each followed by sync -f"
  echo
  echo "| command | time | / cp |"
  echo "|---|---:|---:|"
  for name in cp new new-per-file old; do
    [ -n "${med[$name]:-}" ] || continue
    echo "| $name | ${med[$name]} (${min[$name]}) | $(awk -v a="${med[$name]}" -v b="${med[cp]}" 'BEGIN {printf "%.2f", a / b}') |"
  done
  echo
  echo "Peak resident set of one run over the tree: $rss KiB"
  rm -rf "$dir/master" "$dir/a" "$dir/b"
}

mkdir -p "$WORK/ext"
bench "$WORK/ext"

if [ "$XFS" = 1 ] && [ "$(id -u)" = 0 ] && command -v mkfs.xfs >/dev/null; then
  truncate -s 2G "$WORK/xfs.img"
  mkfs.xfs -q -m reflink=1 "$WORK/xfs.img"
  MNT=$(mktemp -d /tmp/tovrin-tree-xfs.XXXXXX)
  mount -o loop "$WORK/xfs.img" "$MNT"
  bench "$MNT"
else
  echo
  echo "(XFS skipped: needs root and mkfs.xfs)"
fi
