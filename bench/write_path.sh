#!/usr/bin/env bash
# Write path of tovrin on large libraries: how long a conversion (default
# run), a rebuild (-r) and a rename (-f/-t) take against copying the same
# file, and how much memory the tool holds while it writes.
#
# Run by hand (ctest and tests/run-all never run it):
#
#   bash bench/write_path.sh NEW_TOVRIN [OLD_TOVRIN] [WORKDIR]
#
# e.g. bash bench/write_path.sh build/tovrin /work/build-old/tovrin /tmp/wpb
#
# It needs hyperfine, python3, gcc, objcopy and about 4 GiB free in WORKDIR
# (default /tmp/tovrin-write-path; everything it makes is removed at the
# end).  OLD_TOVRIN, when given, is timed beside NEW_TOVRIN for reference.
# As root with mkfs.xfs it also runs on an XFS loop image with reflink
# (XFS=0 skips that).  Environment: RUNS (timed runs per command, default 3),
# BLOB_MIB (size of the non-loaded tail of the synthetic input, default 512),
# REAL_GNU / REAL_SYSV (real libraries to copy and edit; by default up to
# two of 30-120 MiB found under /usr/lib and /usr/local, GNU-only ones for
# the conversion, ones with DT_HASH for -r and rename).
#
# Every edit is timed followed by `sync -f` on the file's filesystem, since
# the tool's output is meant to be as durable as a copy; the baselines are
# `cp` of the same file followed by the same sync.  Before each run the
# input is restored with `cp --reflink=never` from a master copy and synced,
# so each run starts from a file whose blocks are its own.
#
# Output: markdown tables on stdout (times with the load average at the
# start of each group), raw hyperfine JSON in WORKDIR/json until the end.
set -euo pipefail

NEW=$(realpath "$1")
OLD=${2:+$(realpath "$2")}
WORK=${3:-/tmp/tovrin-write-path}
RUNS=${RUNS:-3}
BLOB_MIB=${BLOB_MIB:-512}
XFS=${XFS:-1}

for tool in hyperfine python3 gcc objcopy readelf; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

rm -rf "$WORK"
mkdir -p "$WORK/json"
MNT=
cleanup() {
  if [ -n "$MNT" ]; then
    umount "$MNT" 2>/dev/null || true
    rmdir "$MNT" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }

# --- Inputs -----------------------------------------------------------------
# A small gcc-built library with 2,000 exported functions, linked GNU-only
# and SysV-only, and the same two with a large non-allocated section behind
# everything loaded, as debug info would be: a tool that rewrites what
# follows its insertion point pays for that tail, one that copies the
# unchanged ranges in the kernel mostly does not.
SRC=$WORK/src
mkdir -p "$SRC"
python3 -c '
for i in range(2000):
    print(f"int fn_{i:05d}(int x) {{ return x * {i} + 1; }}")' >"$SRC/lib.c"
gcc -O1 -shared -fPIC -Wl,--hash-style=gnu -o "$SRC/small-gnu.so" "$SRC/lib.c"
gcc -O1 -shared -fPIC -Wl,--hash-style=sysv -o "$SRC/small-sysv.so" "$SRC/lib.c"
head -c "$((BLOB_MIB << 20))" /dev/urandom >"$SRC/blob"
for style in gnu sysv; do
  objcopy --add-section .debug_blob="$SRC/blob" \
    --set-section-flags .debug_blob=noload,readonly \
    "$SRC/small-$style.so" "$SRC/big-$style.so"
done
rm "$SRC/blob"

# Real libraries of 30-120 MiB, copied: system files are never edited.
hash_styles() { readelf -dW "$1" 2>/dev/null | grep -oE '\((GNU_HASH|HASH)\)' | tr -d '()' | sort | tr '\n' ' '; }
find_real() { # gnu: GNU-only libraries; sysv: ones with DT_HASH
  { find /usr/lib /usr/local -xdev -name '*.so*' -type f -size +30M -size -120M 2>/dev/null || true; } |
    while read -r f; do
      styles=" $(hash_styles "$f" || true)"
      if [ "$1" = gnu ] && [ "$styles" = " GNU_HASH " ] || { [ "$1" = sysv ] && [[ $styles == *" HASH "* ]]; }; then
        echo "$(stat -c %s "$f") $f"
      fi
    done | sort -n | awk '{print $2}' | sed -n '1p;$p' | sort -u
}
REAL_GNU=${REAL_GNU-$(find_real gnu)}
REAL_SYSV=${REAL_SYSV-$(find_real sysv)}
for f in $REAL_GNU $REAL_SYSV; do cp --reflink=never "$f" "$SRC/real-$(basename "$f")"; done

# A defined dynamic function of FILE and a name of the same length that the
# file does not have, for the rename.
rename_args() {
  local old new
  old=$(readelf --dyn-syms -W "$1" | awk '$4 == "FUNC" && $5 == "GLOBAL" && $7 != "UND" {print $8}' |
    sed 's/@.*//' | awk 'length($0) >= 8' | head -1)
  new=Q${old:1}
  echo "-f $old -t $new"
}

# Cases: LABEL OPTIONS INPUT
CASES=()
CASES+=("convert|  |big-gnu.so")
for f in $REAL_GNU; do CASES+=("convert|  |real-$(basename "$f")"); done
CASES+=("-r|-r|big-sysv.so")
for f in $REAL_SYSV; do CASES+=("-r|-r|real-$(basename "$f")"); done
CASES+=("rename|-f fn_00042 -t gn_00042|big-sysv.so")
for f in $REAL_SYSV; do CASES+=("rename|$(rename_args "$SRC/real-$(basename "$f")")|real-$(basename "$f")"); done

mib() { awk -v b="$(stat -c %s "$1")" 'BEGIN {printf "%.1f", b / 1048576}'; }

# Each command of a hyperfine JSON as "name mean stddev min" in ms.
summarise() {
  python3 - "$1" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["command"], *(f"{1000 * (r[k] or 0):.0f}" for k in ("mean", "stddev", "min")))
EOF
}

# bench FS_DIR TAG: one table for all cases on the filesystem at FS_DIR.
# Baselines per filesystem: ext4 copies, XFS copies and clones.
bench() {
  local dir=$1 tag=$2 label opts input master work out json
  echo
  echo "### Times on $(df -T "$dir" | awk 'NR == 2 {print $2}'): $RUNS runs each, mean ± sd (min) ms, each followed by sync -f"
  echo
  if [ "$tag" = xfs ]; then
    echo "| op | input | MiB | load | cp --reflink=never | cp (clones) | new | new/full copy | new/cp | old |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
  else
    echo "| op | input | MiB | load | cp | new | new/cp | old |"
    echo "|---|---|---|---|---|---|---|---|"
  fi
  for c in "${CASES[@]}"; do
    IFS='|' read -r label opts input <<<"$c"
    master=$dir/master-$input
    work=$dir/work-$input
    out=$dir/out-$input
    [ -e "$master" ] || cp --reflink=never "$SRC/$input" "$master"
    local restore="cp --reflink=never $master $work && rm -f $out && sync -f $dir"
    local args=(--runs "$RUNS" --export-json "$WORK/json/$tag-$label-$input.json" --style none)
    local cmds=()
    if [ "$tag" = xfs ]; then
      args+=(--prepare "$restore" -n full "cp --reflink=never $work $out && sync -f $dir")
    fi
    args+=(--prepare "$restore" -n cp "cp $work $out && sync -f $dir")
    args+=(--prepare "$restore" -n new "$NEW $opts $work >/dev/null && sync -f $dir")
    [ -n "$OLD" ] && args+=(--prepare "$restore" -n old "$OLD $opts $work >/dev/null && sync -f $dir")
    local l
    l=$(load)
    hyperfine "${args[@]}" >/dev/null
    json=$WORK/json/$tag-$label-$input.json
    declare -A m=() s=()
    while read -r name mean sd min; do m[$name]="$mean ± $sd ($min)"; s[$name]=$mean; done < <(summarise "$json")
    local ratio_cp ratio_full=
    ratio_cp=$(awk -v a="${s[new]}" -v b="${s[cp]}" 'BEGIN {printf "%.2f", a / b}')
    if [ "$tag" = xfs ]; then
      ratio_full=$(awk -v a="${s[new]}" -v b="${s[full]}" 'BEGIN {printf "%.3f", a / b}')
      echo "| $label | $input | $(mib "$master") | $l | ${m[full]} | ${m[cp]} | ${m[new]} | $ratio_full | $ratio_cp | ${m[old]:--} |"
    else
      echo "| $label | $input | $(mib "$master") | $l | ${m[cp]} | ${m[new]} | $ratio_cp | ${m[old]:--} |"
    fi
    rm -f "$work" "$out"
  done
  rm -f "$dir"/master-*
}

# --- Memory -----------------------------------------------------------------
# Peak resident set of one edit: the maximum RSS of /usr/bin/time -v, which
# counts every touched page of a file mapping too, and the peaks of VmHWM,
# RssAnon and RssFile sampled every 0.2 ms from /proc/PID/status during
# another run.  Only the anonymous part is the tool's own memory.
memory() {
  echo
  echo "### Peak memory (KiB; anon and file sampled, so a lower bound)"
  echo
  echo "| op | input | MiB | load | time -v max RSS | sampled VmHWM | peak RssAnon | peak RssFile |"
  echo "|---|---|---|---|---|---|---|---|"
  local c label opts input work tv
  local cases=("convert|  |small-gnu.so" "convert|  |big-gnu.so" "-r|-r|small-sysv.so" "-r|-r|big-sysv.so"
    "rename|-f fn_00042 -t gn_00042|small-sysv.so" "rename|-f fn_00042 -t gn_00042|big-sysv.so")
  for c in "${CASES[@]}"; do [[ $c == *real-* ]] && cases+=("$c"); done
  for c in "${cases[@]}"; do
    IFS='|' read -r label opts input <<<"$c"
    work=$WORK/mem-$input
    cp --reflink=never "$SRC/$input" "$work"
    sync -f "$WORK"
    local l
    l=$(load)
    # shellcheck disable=SC2086
    read -r hwm anon file < <(python3 - "$NEW" $opts "$work" <<'EOF'
import os, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = {"VmHWM:": 0, "RssAnon:": 0, "RssFile:": 0}
while True:
    pid, status, ru = os.wait4(p.pid, os.WNOHANG)
    if pid == p.pid:
        break
    try:
        for line in open(f"/proc/{p.pid}/status"):
            k = line.split(None, 1)[0]
            if k in peak:
                peak[k] = max(peak[k], int(line.split()[1]))
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass
    time.sleep(0.0002)
p.returncode = os.waitstatus_to_exitcode(status)
if p.returncode:
    sys.exit(f"{sys.argv[1:]} exited with {p.returncode}")
print(peak["VmHWM:"], peak["RssAnon:"], peak["RssFile:"])
EOF
)
    tv=-
    if [ -x /usr/bin/time ]; then
      cp --reflink=never "$SRC/$input" "$work"
      # shellcheck disable=SC2086
      /usr/bin/time -v -o "$WORK/time.txt" "$NEW" $opts "$work" >/dev/null
      tv=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
    fi
    echo "| $label | $input | $(mib "$SRC/$input") | $l | $tv | $hwm | $anon | $file |"
    rm -f "$work"
  done
}

echo "## tovrin write path ($(date -u +%F), $(nproc) cores, new: $NEW${OLD:+, old: $OLD})"
echo
echo "Inputs: $(cd "$SRC" && for f in big-*.so real-*; do [ -e "$f" ] && printf '%s %s MiB; ' "$f" "$(mib "$f")"; done)"
echo "Real libraries copied from: ${REAL_GNU//$'\n'/ } ${REAL_SYSV//$'\n'/ }"
bench "$WORK" ext4
memory

if [ "$XFS" = 1 ] && [ "$(id -u)" = 0 ] && command -v mkfs.xfs >/dev/null; then
  MNT=$(mktemp -d /mnt/tovrin-xfs.XXXXXX)
  truncate -s 3G "$WORK/xfs.img"
  mkfs.xfs -q -m reflink=1 "$WORK/xfs.img"
  mount -o loop "$WORK/xfs.img" "$MNT"
  bench "$MNT" xfs
  umount "$MNT"
  rmdir "$MNT"
  MNT=
  rm -f "$WORK/xfs.img"
else
  echo
  echo "SKIP: xfs part (needs root and mkfs.xfs, and XFS=1)"
fi
