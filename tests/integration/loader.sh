#!/usr/bin/env bash
# glibc's dynamic loader, converted.  ld.so is itself a shared library, and
# the least forgiving one: it relocates itself, and its early allocator
# takes the memory from _end to the end of that page as free and zeroed.
# For the loader of each architecture here (x86-64; i386, natively or under
# qemu-i386; aarch64, armhf, riscv64 and ppc64el under qemu) a copy is
# converted, in place and with -o, and then:
#   - DT_HASH is there; DT_GNU_HASH is gone from a GNU-only loader and kept
#     in one that had both tables;
#   - eu-elflint --gnu-ld reports nothing that it did not report before;
#   - nothing new lies between the old end of memory and the end of its
#     page, for every page size from 4 KiB up to the largest p_align (at
#     most 64 KiB), and what the file maps there reads zero;
#   - programs run through it, the loader named explicitly, give the same
#     output and exit status as through the original: true, a program that
#     computes with libm, --list of it, one that dlopens a converted library
#     with DT_GNU_HASH removed, and on x86-64 env and ls;
#   - where the loader kept DT_GNU_HASH, a copy without it runs the same
#     programs, so that libc finds the loader's own symbols through DT_HASH.
# The placement the tool chose for each loader is printed at the end.
source "$(dirname "$0")/support/common.sh" "$@"

# ARCH TOOLCHAIN LOADER: the toolchain builds the programs run through it.
LOADERS=(
  "x86_64  x86_64-gcc-bfd    /lib64/ld-linux-x86-64.so.2"
  "i386    i386-gcc-bfd      /lib/ld-linux.so.2"
  "aarch64 aarch64-clang-lld /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1"
  "armhf   armhf-clang-lld   /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3"
  "riscv64 riscv64-clang-bfd /usr/riscv64-linux-gnu/lib/ld-linux-riscv64-lp64d.so.1"
  "ppc64el ppc64el-clang-lld /usr/powerpc64le-linux-gnu/lib/ld64.so.2"
)


SUMMARY=$WORK/summary.txt
: >"$SUMMARY"
row() { printf '%-8s %-12s %-9s %9s %9s  %s\n' "$@" >>"$SUMMARY"; }
row arch placement gnu_hash "old size" "new size" "DT_STRTAB old -> new"

cat >"$WORK/libm.c" <<'EOF'
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char **argv) {
  double x = argc > 1 ? atof(argv[1]) : 2.0;
  printf("cbrt %.9f exp %.9f atan2 %.9f\n", cbrt(x), exp(x), atan2(x, 3.0));
  return 3;
}
EOF
printf 'int main(void) { return 0; }\n' >"$WORK/true.c"

# load_lines FILE: "offset vaddr filesz memsz align" of each PT_LOAD, decimal.
load_lines() {
  local o v f m a
  facts "$1" | awk '$1 == "phdr" && $3 == "LOAD" { print $4, $5, $6, $7, $8 }' |
    while read -r o v f m a; do echo $((o)) $((v)) $((f)) $((m)) $((a)); done
}

# nonzero_mapped FILE LO HI: how many bytes that FILE maps from the file at
# addresses [LO, HI) are not zero.
nonzero_mapped() {
  local f=$1 lo=$2 hi=$3 o v fs m a s e n=0
  while read -r o v fs m a; do
    s=$((lo > v ? lo : v))
    e=$((hi < v + fs ? hi : v + fs))
    ((s < e)) || continue
    n=$((n + $(tail -c +$((o + s - v + 1)) "$f" | head -c $((e - s)) | tr -d '\0' | wc -c)))
  done < <(load_lines "$f")
  echo $n
}

# end_page_problems ORIG CONV: what CONV puts into the rest of the page that
# holds ORIG's end of memory, for every page size the loader allows.
end_page_problems() {
  local orig=$1 conv=$2 o v fs m a top=0 data_end=0 maxp=4096 page hi
  local strtab strsz hash hsize s
  while read -r o v fs m a; do
    ((v + m > top)) && top=$((v + m)) data_end=$((v + fs))
    ((a > maxp)) && maxp=$a
  done < <(load_lines "$orig")
  ((maxp > 65536)) && maxp=65536
  strtab=$(dyn_value "$conv" STRTAB)
  strsz=$(dyn_value "$conv" STRSZ)
  hash=$(dyn_value "$conv" HASH)
  hsize=0
  while read -r a s; do ((a == hash)) && hsize=$((s)); done < <(facts "$conv" | awk '$1 == "section" { print $5, $7 }')
  for ((page = 4096; page <= maxp; page *= 2)); do
    hi=$(((top + page - 1) / page * page))
    ((strtab < hi && top < strtab + strsz)) &&
      echo "with $page-byte pages .dynstr (0x$(printf %x "$strtab")) lies in the page of the old end of memory (0x$(printf %x "$top"))"
    ((hash < hi && top < hash + hsize)) &&
      echo "with $page-byte pages .hash (0x$(printf %x "$hash")) lies in the page of the old end of memory (0x$(printf %x "$top"))"
    n=$(nonzero_mapped "$conv" "$data_end" "$hi")
    ((n == 0)) || echo "with $page-byte pages $n bytes the file maps in [0x$(printf %x "$data_end"), 0x$(printf %x "$hi")) are not zero"
  done
  return 0
}

# through OUT LOADER ARGS...: runs the loader LOADER with ARGS under the
# emulator of the architecture; OUT gets the output, with the loader's own
# name and the addresses of --list blotted out, and the exit status.
through() {
  local out=$1 ld=$2 rc=0
  shift 2
  # shellcheck disable=SC2086  # RUN is a command prefix
  $RUN "$ld" "$@" >"$out.raw" 2>&1 || rc=$?
  sed -e "s|$ld|LOADER|g" -e 's/ *(0x[0-9a-f]*)$//' "$out.raw" >"$out"
  echo "exit status $rc" >>"$out"
}

# compare NAME STATUS CONV ARGS...: ARGS through the original loader must
# end with STATUS (else the run cannot say anything here and is skipped),
# and through the loader CONV give the same output and status.
compare() {
  local name=$1 status=$2 conv=$3 base
  shift 3
  base=$DIR/run.$name
  through "$base.orig" "$DIR/ld.orig" "$@"
  if [ "$(tail -1 "$base.orig")" != "exit status $status" ]; then
    skip "$ARCH $name: through the original loader it ends with $(tail -1 "$base.orig"), not $status: $(head -1 "$base.orig")"
    return
  fi
  through "$base.$(basename "$conv")" "$conv" "$@"
  if ! diff "$base.orig" "$base.$(basename "$conv")" >"$base.diff"; then
    fail "$ARCH: $name through $(basename "$conv") differs from the original loader; reproduce: cd $DIR && ${RUN:+$RUN }./$(basename "$conv") $*; the difference: $(head -6 "$base.diff" | tr '\n' ' ')"
  else
    pass
  fi
}

# keep_refused LABEL FILE: --keep-gnu-hash must refuse FILE, status 1, with
# one line naming it as a dynamic loader, and leave it as it was.
keep_refused() {
  local label=$1 f=$2 rc=0
  cp "$f" "$f.before"
  "$TOVRIN" --keep-gnu-hash "$f" >"$f.out" 2>"$f.err" || rc=$?
  if [ "$rc" -ne 1 ]; then
    fail "$label: --keep-gnu-hash: status $rc, not 1: $(head -1 "$f.err")"
  elif ! cmp -s "$f" "$f.before"; then
    fail "$label: --keep-gnu-hash refused, but the file changed"
  elif [ "$(wc -l <"$f.err")" -ne 1 ] || ! grep -q 'dynamic loader' "$f.err"; then
    fail "$label: the refusal is not one line about a dynamic loader: $(head -2 "$f.err" | tr '\n' ' ')"
  else
    pass
    echo "ok refused $label: $(cat "$f.err")"
  fi
}

# cut_dynamic FILE: PT_DYNAMIC and .dynamic of a 64-bit FILE end at its
# first DT_NULL, as ld.lld links them: no spare entry is left.
cut_dynamic() {
  local f=$1 size ph sh
  size=$(($(dyn_count "$f") * 16))
  ph=$(($(fact_header "$f" phoff) + $(phdr_field "$f" DYNAMIC index) * 56))
  sh=$(($(fact_header "$f" shoff) + $(section_field "$f" .dynamic index) * 64))
  patch_word "$f" $((ph + 32)) 8 $size
  patch_word "$f" $((ph + 40)) 8 $size
  patch_word "$f" $((sh + 32)) 8 $size
}

# keep_gnu_hash PROGRAM: --keep-gnu-hash on the loader.  One with a spare
# dynamic entry (or a SysV table already) converts and must still run
# PROGRAM, with DT_GNU_HASH removed from a copy too; one with none is
# refused as it was, and so is a GNU-only 64-bit loader whose PT_DYNAMIC is
# cut to its last DT_NULL.
keep_gnu_hash() {
  local ld=$DIR/ld.keep spare=no entsize=16 lint
  [ "$(fact_header "$DIR/ld.orig" class)" = 32 ] && entsize=8
  (($(phdr_field "$DIR/ld.orig" DYNAMIC filesz) / entsize > $(dyn_count "$DIR/ld.orig"))) && spare=yes
  cp "$DIR/ld.orig" "$ld"
  if [ "$spare" = no ] && ! has_dyn "$ld" HASH; then
    keep_refused "$ARCH loader" "$ld"
    return
  fi
  if ! "$TOVRIN" --keep-gnu-hash "$ld" >"$ld.out" 2>&1; then
    fail "$ARCH: --keep-gnu-hash (spare dynamic entry: $spare) refused: $(grep -v '^\*\*' "$ld.out" | head -1)"
    return
  fi
  cp "$ld" "$ld.nognu"
  "$DROPGNUHASH" "$ld.nognu" >/dev/null
  compare keep-true 0 "$ld" "$1"
  compare keep-nognu-true 0 "$ld.nognu" "$1"
  lint=$(elflint_new "$DIR/ld.orig" "$ld")
  if [ -n "$lint" ]; then fail "$ARCH: --keep-gnu-hash: eu-elflint reports new problems: $lint"; else pass; fi
  if [ "$entsize" = 16 ] && ! has_dyn "$DIR/ld.orig" HASH; then
    cp "$DIR/ld.orig" "$DIR/ld.cut"
    cut_dynamic "$DIR/ld.cut"
    keep_refused "$ARCH loader with no spare dynamic entry" "$DIR/ld.cut"
  fi
}

checked=0
for entry in "${LOADERS[@]}"; do
  read -r ARCH tc loader <<<"$entry"
  if [ ! -e "$loader" ]; then
    echo "SKIP $ARCH: no loader $loader here"
    continue
  fi
  toolchain_ready "$tc" || continue
  RUN=$(tc_run "$tc")
  DIR=$WORK/$ARCH
  mkdir -p "$DIR"
  cc=$(tc_cc "$tc")
  # The compilers dominate the time: the programs build side by side.
  pids=()
  $cc -O1 -o "$DIR/libm" "$WORK/libm.c" -lm & pids+=($!)
  if [ "$ARCH" = x86_64 ]; then true_prog=/bin/true; else
    true_prog=$DIR/true
    $cc -O1 -o "$true_prog" "$WORK/true.c" & pids+=($!)
  fi
  build_lib "$tc" 60 "$DIR/lib60.so" -Wl,--hash-style=gnu & pids+=($!)
  libdir=$(realpath "$(dirname "$($cc -print-file-name=libm.so.6)")")
  built=yes
  for pid in "${pids[@]}"; do wait "$pid" || built=no; done
  if [ "$built" = no ]; then
    fail "$ARCH: the programs to run through the loader do not build"
    continue
  fi
  "$TOVRIN" "$DIR/lib60.so" >"$DIR/lib60.out" 2>&1 ||
    fail "$ARCH: the library for the dlopen run does not convert: $(grep -v '^\*\*' "$DIR/lib60.out" | head -1)"
  "$DROPGNUHASH" "$DIR/lib60.so" >/dev/null

  # The conversion, in place on a copy and with -o from another copy, which
  # must stay as it was.
  cp "$(realpath "$loader")" "$DIR/ld.orig"
  cp "$DIR/ld.orig" "$DIR/ld.conv"
  cp "$DIR/ld.orig" "$DIR/ld.input"
  rc=0
  "$TOVRIN" "$DIR/ld.conv" >"$DIR/conv.out" 2>"$DIR/conv.err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$ARCH: $loader does not convert (status $rc): $(head -1 "$DIR/conv.err")"
    continue
  fi
  [ -s "$DIR/conv.err" ] && echo "note: $ARCH: tovrin said on stderr: $(head -2 "$DIR/conv.err")"
  rc=0
  "$TOVRIN" -o "$DIR/ld.out" "$DIR/ld.input" >"$DIR/o.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$ARCH: tovrin -o fails (status $rc): $(grep -v '^\*\*' "$DIR/o.out" | head -1)"
  elif ! cmp -s "$DIR/ld.orig" "$DIR/ld.input"; then
    fail "$ARCH: tovrin -o changed its input"
  elif ! cmp -s "$DIR/ld.conv" "$DIR/ld.out"; then
    fail "$ARCH: tovrin -o gives other bytes than a conversion in place"
  else
    pass
  fi
  checked=$((checked + 1))

  old=$(stat -c %s "$DIR/ld.orig")
  new=$(stat -c %s "$DIR/ld.conv")
  place=$(placement_of "$DIR/conv.out" "$old" "$new")
  had_both=no
  has_dyn "$DIR/ld.orig" HASH && had_both=yes
  if has_dyn "$DIR/ld.conv" GNU_HASH; then kept=kept; else kept=removed; fi
  row "$ARCH" "$place" "$kept" "$old" "$new" \
    "0x$(printf %x "$(dyn_value "$DIR/ld.orig" STRTAB)") -> 0x$(printf %x "$(dyn_value "$DIR/ld.conv" STRTAB)")"

  if ! has_dyn "$DIR/ld.conv" HASH; then
    fail "$ARCH: no DT_HASH after the conversion"
  elif [ "$had_both" = no ] && [ "$kept" = kept ]; then
    fail "$ARCH: DT_GNU_HASH is still there in a loader that had no DT_HASH"
  elif [ "$had_both" = yes ] && [ "$kept" = removed ]; then
    fail "$ARCH: DT_GNU_HASH was removed from a loader that had both tables"
  else
    pass
  fi

  lint=$(elflint_new "$DIR/ld.orig" "$DIR/ld.conv")
  if [ -n "$lint" ]; then fail "$ARCH: eu-elflint reports new problems: $lint"; else pass; fi

  problems=$(end_page_problems "$DIR/ld.orig" "$DIR/ld.conv")
  if [ -n "$problems" ]; then fail "$ARCH: $(echo "$problems" | tr '\n' ';')"; else pass; fi

  # The programs, each through the original and the converted loader.
  loaders=("$DIR/ld.conv")
  if [ "$kept" = kept ]; then
    cp "$DIR/ld.conv" "$DIR/ld.nognu"
    "$DROPGNUHASH" "$DIR/ld.nognu" >/dev/null
    loaders+=("$DIR/ld.nognu")
  fi
  for conv in "${loaders[@]}"; do
    compare true 0 "$conv" "$true_prog"
    compare libm 3 "$conv" --library-path "$libdir" "$DIR/libm" 5
    compare list 0 "$conv" --library-path "$libdir" --list "$DIR/libm"
    compare dlopen 0 "$conv" --library-path "$libdir" "$WORK/loadcheck.$tc" "$DIR/lib60.so" "$DIR/lib60.so.manifest"
    if [ "$ARCH" = x86_64 ]; then
      compare env 0 "$conv" --library-path "$libdir" /usr/bin/env -i A=1 B=2
      compare ls 0 "$conv" --library-path "$libdir" /bin/ls /
    fi
  done
  keep_gnu_hash "$true_prog"
  echo "done $ARCH ($loader, $place)"
done

# A stand-in loader as ld.lld links it: no DT_NEEDED, _dl_argv defined, no
# spare dynamic entry.
if toolchain_ready x86_64-clang-lld; then
  cat >"$WORK/fakeld.c" <<'EOF'
char **_dl_argv;
int _dl_rtld_di_serinfo(void) { return 1; }
void _start(void) { for (;;) ; }
EOF
  if $(tc_cc x86_64-clang-lld) -shared -fPIC -nostdlib -Wl,-e,_start -Wl,--hash-style=gnu \
      -o "$WORK/fakeld.so" "$WORK/fakeld.c" 2>"$WORK/fakeld.log"; then
    keep_refused "ld.lld stand-in loader" "$WORK/fakeld.so"
  else
    fail "the stand-in loader does not build: $(head -1 "$WORK/fakeld.log")"
  fi
fi

# gnu_only FILE: FILE keeps only its GNU table: .hash becomes PROGBITS and
# DT_HASH becomes DT_CHECKSUM, which no loader reads (64-bit files).
gnu_only() {
  local f=$1
  patch_word "$f" $(($(fact_header "$f" shoff) + $(section_field "$f" .hash index) * 64 + 4)) 4 1
  patch_word "$f" $(($(phdr_field "$f" DYNAMIC off) + $(dyn_index "$f" HASH) * 16)) 8 $((0x6ffffdf8))
}
dyn_index() { facts "$1" | awk -v t="$2" '$1 == "dyn" && $3 == t { print $2; exit }'; }

# musl's loader, made GNU-only: its table does not fit behind .dynstr, and
# a loader reads its own program headers at its load address plus e_phoff,
# so the table cannot go into a new segment.  It goes behind the last
# segment, which is writable, and the result line says so; the converted
# loader, which finds its own symbols through DT_HASH alone now, runs a
# program, as the GNU-only copy did, and --check passes.
MUSL_LD=/usr/lib/x86_64-linux-musl/libc.so
if [ -e "$MUSL_LD" ] && command -v musl-gcc >/dev/null; then
  mkdir -p "$WORK/musl"
  printf '#include <stdio.h>\nint main(void) { printf("hi\\n"); return 0; }\n' >"$WORK/musl/hi.c"
  cp "$MUSL_LD" "$WORK/musl/ld.gnu"
  gnu_only "$WORK/musl/ld.gnu"
  cp "$WORK/musl/ld.gnu" "$WORK/musl/ld.conv"
  rc=0
  "$TOVRIN" "$WORK/musl/ld.conv" >"$WORK/musl/out" 2>"$WORK/musl/err" || rc=$?
  if ! musl-gcc -o "$WORK/musl/hi" "$WORK/musl/hi.c" 2>"$WORK/musl/cc.log"; then
    fail "musl-gcc cannot build a program: $(head -1 "$WORK/musl/cc.log")"
  elif [ "$("$WORK/musl/ld.gnu" "$WORK/musl/hi" 2>&1)" != hi ]; then
    fail "the GNU-only copy of musl's loader does not run a program"
  elif [ "$rc" != 0 ]; then
    fail "musl's loader, GNU-only: status $rc: $(head -1 "$WORK/musl/err")"
  elif ! grep -q '^\*\* Done: SysV hash table added behind the last segment, in writable memory' "$WORK/musl/out"; then
    fail "musl's loader, GNU-only: the result line does not say where the table went: $(grep '^\*\* Done' "$WORK/musl/out")"
  elif has_dyn "$WORK/musl/ld.conv" GNU_HASH || ! has_dyn "$WORK/musl/ld.conv" HASH; then
    fail "musl's loader, converted: DT_GNU_HASH kept or DT_HASH missing"
  elif [ "$("$WORK/musl/ld.conv" "$WORK/musl/hi" 2>&1)" != hi ]; then
    fail "musl's loader, converted, does not run a program: $("$WORK/musl/ld.conv" "$WORK/musl/hi" 2>&1 | head -2)"
  elif ! "$TOVRIN" --check "$WORK/musl/ld.conv" >"$WORK/musl/check" 2>&1; then
    fail "musl's loader, converted: --check: $(tail -1 "$WORK/musl/check")"
  else
    pass
    echo "ok converted musl's GNU-only loader: $(grep '^\*\* Done' "$WORK/musl/out")"
  fi
else
  skip "musl's loader $MUSL_LD or musl-gcc is not installed"
fi

if [ "$checked" -eq 0 ]; then
  echo "SKIP: no dynamic loader could be converted and run here"
  exit 77
fi
echo
cat "$SUMMARY"
finish
