#!/usr/bin/env bash
# --keep-gnu-hash on real libraries and loaders.  A library of 200 functions
# (every fifth with a UTF-8 name), linked with --hash-style=gnu by ld.bfd,
# gold and ld.lld for x86-64, by ld.bfd and ld.lld for aarch64 and by ld.bfd
# for mips64el (where the GNU-style table is MIPS's own, .MIPS.xhash under
# DT_MIPS_XHASH), is converted with --keep-gnu-hash and then:
#   - glibc's loader resolves and calls every symbol through DT_GNU_HASH
#     (DT_MIPS_XHASH) as converted, and through DT_HASH once that entry is
#     removed from a copy;
#   - both DT_HASH and DT_GNU_HASH (DT_MIPS_XHASH) are there, the new table
#     has a HASH section named .hash and the GNU table's section is retired
#     as .old.hash (.old.x.hash), no longer of type GNU_HASH (MIPS_XHASH);
#   - bfd and gold leave spare DT_NULL entries, so PT_DYNAMIC stays; lld
#     leaves none, so it moves, and the .dynamic header follows it;
#   - tovrin --check passes on both tables and eu-elflint --gnu-ld reports
#     nothing it did not report before;
#   - a second default run changes nothing.
# Then the dynamic loaders: each one here is converted with --keep-gnu-hash
# if it has a spare entry and must still run a program (with DT_GNU_HASH
# removed from a copy too), or is refused unchanged if it has none.  A
# GNU-only loader whose PT_DYNAMIC is cut to its last DT_NULL, and an
# ld.lld-linked stand-in that defines _dl_argv, must be refused, status 1,
# byte for byte as they were.
source "$(dirname "$0")/support/common.sh" "$@"

TOOLCHAINS="x86_64-gcc-bfd x86_64-gcc-gold x86_64-clang-lld aarch64-clang-lld aarch64-clang-bfd
  mips64el-clang-bfd"

# dyn_vaddr FILE: PT_DYNAMIC's p_vaddr.
dyn_vaddr() { readelf -lW "$1" | awk '$1 == "DYNAMIC" { print $3; exit }'; }

# keep_check TC LIB MANIFEST: converts LIB with --keep-gnu-hash and checks it.
keep_check() {
  local tc=$1 f=$2 man=$3 name rc=0 lint gt retired
  name=$(basename "$f")
  gt=$(gnu_tag "$f")
  retired=$(retired_name "$f")
  cp "$f" "$f.orig"
  "$TOVRIN" --keep-gnu-hash "$f" >"$f.out" 2>"$f.err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$name: refused (status $rc): $(head -1 "$f.err")"
    return
  fi
  check_loads "$tc" "$f" "$man" || true

  if ! has_dyn "$f" HASH || ! has_dyn "$f" "$gt"; then
    fail "$name: DT_HASH and DT_$gt are not both there"
  elif [ "$(section_type "$f" .hash)" != HASH ]; then
    fail "$name: no .hash section of type HASH"
  elif [ "$(section_type "$f" "$retired")" = "" ] || readelf -SW "$f" | grep -q " $gt "; then
    fail "$name: the $gt table's section is not retired as $retired"
  else
    pass
  fi

  # Where the dynamic array went: lld leaves no spare entry.
  local moved=no want=no
  [ "$(dyn_vaddr "$f")" != "$(dyn_vaddr "$f.orig")" ] && moved=yes
  [ "${tc##*-}" = lld ] && want=yes
  if [ "$moved" != "$want" ]; then
    fail "$name: the dynamic array moved: $moved, expected $want"
  elif [ "$(section_field "$f" .dynamic addr)" != "$(dyn_vaddr "$f" | sed 's/^0x//')" ]; then
    fail "$name: the .dynamic header is not at PT_DYNAMIC ($(section_field "$f" .dynamic addr))"
  else
    pass
  fi

  if "$TOVRIN" --check "$f" >"$f.check" 2>&1 && [ "$(grep -c 'defined symbols found$' "$f.check")" = 2 ]; then
    pass
  else
    fail "$name: tovrin --check does not pass on two tables: $(head -3 "$f.check" | tr '\n' ' ')"
  fi

  lint=$(elflint_new "$f.orig" "$f")
  if [ -n "$lint" ]; then fail "$name: eu-elflint reports new problems: $lint"; else pass; fi

  cp "$f" "$f.again"
  rc=0
  "$TOVRIN" "$f.again" >"$f.again.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || ! cmp -s "$f" "$f.again"; then
    fail "$name: a second run changed the file or failed (status $rc)"
  else
    pass
  fi
  echo "ok $name (dynamic array moved: $moved)"
}

# One source, compiled once per compiler and target, linked by each linker.
gen_source 200 "$WORK/lib.c" "$WORK/lib.manifest"
ready=()
for tc in $TOOLCHAINS; do toolchain_ready "$tc" && ready+=("$tc"); done
pids=()
for tc in "${ready[@]}"; do
  obj=$WORK/lib.${tc%-*}.o
  if [ ! -f "$obj.started" ]; then
    touch "$obj.started"
    $(tc_cc "$tc") -c -fPIC -O1 -o "$obj" "$WORK/lib.c" & pids+=($!)
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
for tc in "${ready[@]}"; do
  lib=$WORK/$tc.so
  if ! $(tc_cc "$tc") -shared -o "$lib" "$WORK/lib.${tc%-*}.o" -Wl,--hash-style=gnu 2>"$lib.log"; then
    fail "$tc: the library does not build: $(head -1 "$lib.log")"
    continue
  fi
  keep_check "$tc" "$lib" "$WORK/lib.manifest"
done

# patch_le FILE OFFSET WIDTH VALUE: writes VALUE there, little-endian.
patch_le() {
  local bytes="" i
  for ((i = 0; i < $3; i++)); do bytes+=$(printf '\\x%02x' $((($4 >> (8 * i)) & 255))); done
  printf "$bytes" | dd of="$1" bs=1 seek=$(($2)) conv=notrunc status=none
}

# cut_dynamic FILE: PT_DYNAMIC and .dynamic of a 64-bit FILE end at its
# first DT_NULL, as ld.lld links them: no spare entry is left.
cut_dynamic() {
  local f=$1 phoff shoff idx used size
  phoff=$(readelf -hW "$f" | awk '/Start of program headers/ { print $5 }')
  shoff=$(readelf -hW "$f" | awk '/Start of section headers/ { print $5 }')
  idx=$(readelf -lW "$f" | awk '/^  [A-Z]/ && $1 != "Type" { if ($1 == "DYNAMIC") { print n; exit } n++ }')
  used=$(readelf -dW "$f" | grep -c '^ *0x')
  size=$((used * 16))
  patch_le "$f" $((phoff + idx * 56 + 32)) 8 $size
  patch_le "$f" $((phoff + idx * 56 + 40)) 8 $size
  idx=$(readelf -SW "$f" | awk '$2 == ".dynamic" { gsub(/[\[\]]/, "", $1); print $1; exit }')
  patch_le "$f" $((shoff + idx * 64 + 32)) 8 $size
}

# refused LABEL FILE: --keep-gnu-hash must refuse FILE, status 1, one line
# naming it as a dynamic loader, and leave it as it was.
refused() {
  local label=$1 f=$2 rc=0
  cp "$f" "$f.before"
  "$TOVRIN" --keep-gnu-hash "$f" >"$f.out" 2>"$f.err" || rc=$?
  if [ "$rc" -ne 1 ]; then
    fail "$label: status $rc, not 1: $(head -1 "$f.err")"
  elif ! cmp -s "$f" "$f.before"; then
    fail "$label: refused, but the file changed"
  elif [ "$(wc -l <"$f.err")" -ne 1 ] || ! grep -q 'dynamic loader' "$f.err"; then
    fail "$label: the refusal is not one line about a dynamic loader: $(head -2 "$f.err" | tr '\n' ' ')"
  else
    pass
    echo "ok refused $label: $(cat "$f.err")"
  fi
}

# The loaders here: ARCH TOOLCHAIN LOADER PROGRAM.
LOADERS=(
  "x86_64  x86_64-gcc-bfd    /lib64/ld-linux-x86-64.so.2 /bin/true"
  "aarch64 aarch64-clang-lld /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 true"
)
printf 'int main(void) { return 0; }\n' >"$WORK/true.c"
for entry in "${LOADERS[@]}"; do
  read -r arch tc loader prog <<<"$entry"
  if [ ! -e "$loader" ]; then echo "SKIP $arch: no loader $loader here"; continue; fi
  toolchain_ready "$tc" || continue
  run=$(tc_run "$tc")
  if [ "$prog" = true ]; then
    prog=$WORK/true.$arch
    $(tc_cc "$tc") -O1 -o "$prog" "$WORK/true.c" || { fail "$arch: cannot build true"; continue; }
  fi
  ld=$WORK/ld.$arch
  cp "$(realpath "$loader")" "$ld"
  spare=no
  [ $(($(readelf -lW "$ld" | awk '$1 == "DYNAMIC" { print $5 }') / 16)) -gt "$(readelf -dW "$ld" | grep -c '^ *0x')" ] && spare=yes
  if [ "$spare" = no ] && ! has_dyn "$ld" HASH; then
    refused "$arch loader" "$ld"
    continue
  fi
  rc=0
  "$TOVRIN" --keep-gnu-hash "$ld" >"$ld.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$arch: $loader (spare dynamic entry: $spare) does not convert: $(grep -v '^\*\*' "$ld.out" | head -1)"
    continue
  fi
  cp "$ld" "$ld.nognu"
  "$DROPGNUHASH" "$ld.nognu" >/dev/null
  for l in "$ld" "$ld.nognu"; do
    rc=0
    # shellcheck disable=SC2086  # run is a command prefix
    $run "$l" "$prog" >"$l.run" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
      fail "$arch: $(basename "$l") does not run $prog (status $rc): $(head -1 "$l.run")"
    else
      pass
    fi
  done
  lint=$(elflint_new "$(realpath "$loader")" "$ld")
  if [ -n "$lint" ]; then fail "$arch loader: eu-elflint reports new problems: $lint"; else pass; fi
  echo "ok $arch loader converted (spare dynamic entry: $spare, had DT_HASH: $(has_dyn "$(realpath "$loader")" HASH && echo yes || echo no))"

  # The same loader without a spare entry, when it has only a GNU table.
  if ! has_dyn "$loader" HASH; then
    cut=$WORK/ld.$arch.cut
    cp "$(realpath "$loader")" "$cut"
    cut_dynamic "$cut"
    refused "$arch loader with no spare dynamic entry" "$cut"
  fi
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
    refused "ld.lld stand-in loader" "$WORK/fakeld.so"
  else
    fail "the stand-in loader does not build: $(head -1 "$WORK/fakeld.log")"
  fi
fi

finish
