#!/usr/bin/env bash
# The GNU-to-SysV conversion on real libraries.  Every configuration below is
# linked with --hash-style=gnu and --hash-style=both, with 8, 600 and 6,000
# exported functions (every fifth with a UTF-8 name; riscv64 and ppc64el,
# run under qemu, with 8 and 600), converted by a default run of tovrin and
# then checked:
#   - glibc's loader resolves and calls every symbol, as converted and with
#     DT_GNU_HASH removed from a copy, so that only DT_HASH is left to it;
#   - DT_HASH is present; a GNU-only input has lost DT_GNU_HASH, a "both"
#     input keeps it and its GNU table section is retired: renamed
#     .old.hash and no longer of type GNU_HASH.  On MIPS, ld.bfd writes
#     MIPS's own GNU-style table instead (.MIPS.xhash, DT_MIPS_XHASH), which
#     goes the same way (retired as .old.x.hash);
#   - .dynsym is unchanged, entry for entry: MIPS ties its order to the GOT;
#   - eu-elflint --gnu-ld reports nothing that it did not report before (it
#     does not know MIPS, and reports much on any MIPS input);
#   - e_entry and every p_align stay, and no two PT_LOADs that kept apart
#     come to share a page;
#   - it still loads that way after strip;
#   - a second default run, and -l on the input, change nothing;
#   - -r on a GNU-only input converts, rebuilds, and the result loads and
#     is byte for byte the plain conversion's;
#   - a refusal leaves the file byte for byte as it was (and is still a
#     failure here: every one of these libraries must convert).
# A PIE executable that exports its functions must still run after the
# conversion and find its own symbols through the loader.
#
# Each also has 20,000 bytes of bss, checked to read zero.  Last, a few
# damaged libraries must be refused and left as they were.
#
# One summary row per converted file (name, placement, old and new size) is
# printed at the end and written to WORK/summary.txt.
source "$(dirname "$0")/support/common.sh" "$@"

SIZES="8 600 6000"
STYLES="gnu both"

# A version node for every exported symbol, as most shipped libraries have.
printf 'LIB_1 { global: *; };\n' >"$WORK/version.map"

# Shared libraries: TOOLCHAIN LABEL [LDFLAGS...]
LIBS=(
  "x86_64-gcc-bfd    default"
  "x86_64-gcc-bfd    noseparate -Wl,-z,noseparate-code"
  "x86_64-gcc-bfd    maxpage64k -Wl,-z,max-page-size=0x10000"
  "x86_64-gcc-bfd    versioned  -Wl,--version-script=$WORK/version.map"
  "x86_64-gcc-gold   default"
  "x86_64-clang-lld  default"
  "x86_64-clang-lld  maxpage16k -Wl,-z,max-page-size=16384"
  "x86_64-clang-lld  versioned  -Wl,--version-script=$WORK/version.map"
  "aarch64-clang-lld default"
  "aarch64-clang-lld maxpage16k -Wl,-z,max-page-size=16384"
  "aarch64-clang-bfd default"
  "riscv64-clang-lld default"
  "riscv64-clang-bfd default"
  "ppc64el-clang-lld default"
  "ppc64el-clang-bfd default"
  "mips64el-clang-bfd default"
)

# The i386 and armhf builds of the tool run this suite as well; the
# libraries of these architectures, loaded under qemu, are converted only by
# a native tool (the crossbuild suite compares every build on MIPS ones).
EMULATED_ONCE="riscv64 ppc64el mips64el"
NATIVE_TOOL=
if [ "$(head -c 4 "$1")" = $'\x7fELF' ] && ! is_i386 "$1"; then NATIVE_TOOL=1; fi

# sizes_for TC: the library sizes built with TC.  Emulated architectures
# that add nothing beyond their toolchain's layout keep to the small ones.
sizes_for() {
  case $(tc_arch "$1") in
    riscv64 | ppc64el) echo "8 600" ;;
    *) echo "$SIZES" ;;
  esac
}

# PIE executables that export their functions: TOOLCHAIN FUNCTIONS LDFLAGS...
PIES=(
  "x86_64-gcc-bfd    600  -rdynamic"
  "x86_64-gcc-bfd    6000 -Wl,-E"
  "x86_64-gcc-gold   600  -Wl,-E"
  "x86_64-clang-lld  600  -Wl,-E"
  "aarch64-clang-lld 600  -rdynamic"
)


SUMMARY=$WORK/summary.txt
: >"$SUMMARY"
row() { printf '%-42s %-10s %10s %10s\n' "$@" >>"$SUMMARY"; }
row library placement "old size" "new size"

# load_segments FILE: "vaddr memsz align" of each PT_LOAD, in decimal.
load_segments() {
  local v m a
  readelf -lW "$1" | awk '$1 == "LOAD" { print $3, $6, $NF }' |
    while read -r v m a; do echo $((v)) $((m)) $((a)); done
}

# shared_pages FILE: the pairs of PT_LOADs whose memory images reach into a
# common page.  Pages are the largest p_align, and at least 4096: a loader
# that maps with pages that large lets one segment's mapping cover the other.
shared_pages() {
  local -a lo hi
  local page=4096 v m a i j
  while read -r v m a; do
    ((a > page)) && page=$a
  done < <(load_segments "$1")
  while read -r v m a; do
    lo+=($((v / page)))
    hi+=($(((v + m + page - 1) / page)))
  done < <(load_segments "$1")
  for ((i = 0; i < ${#lo[@]}; i++)); do
    for ((j = i + 1; j < ${#lo[@]}; j++)); do
      if ((lo[i] < hi[j] && lo[j] < hi[i])); then echo "LOAD $i and LOAD $j"; fi
    done
  done
}

# layout_new BEFORE AFTER [ADDED]: layout faults that AFTER has and BEFORE
# had not: a moved entry point, a lowered p_align, PT_LOADs that came to
# share a page, PT_LOADs other than ADDED (0 or 1) new ones behind the rest.
layout_new() {
  local before=$1 after=$2 added=${3:-0} entry
  entry() { readelf -hW "$1" | awk '/Entry point/ { print $NF }'; }
  [ "$(entry "$before")" = "$(entry "$after")" ] ||
    echo "e_entry moved from $(entry "$before") to $(entry "$after")"
  paste <(load_segments "$before") <(load_segments "$after") |
    awk -v added="$added" '/^\t/ && added-- > 0 { next }
         NF != 6 { print "the PT_LOAD segments changed in number"; exit }
         $6 < $3 { print "p_align of LOAD " NR - 1 " lowered from " $3 " to " $6 }'
  comm -13 <(shared_pages "$before") <(shared_pages "$after") | sed 's/$/ now share a page/'
}

# Every library and PIE also carries some bss, which must still read zero
# when the new tables went behind it, and a function that says so.  It
# calls into the C library, as real libraries do: each then needs
# libc.so.6 and a versioned symbol from it.
cat >"$WORK/bss.c" <<'EOF'
#include <unistd.h>
unsigned char bss_area[20000];
int bss_probe(void) {
  unsigned char any = 0;
  for (unsigned i = 0; i < sizeof bss_area; i++) any |= bss_area[i];
  return (getpid() > 0 ? 4242 : 0) + any;
}
EOF

# objects TC N: prints the paths of the objects of a library with N functions
# compiled by TC's compiler; each source is compiled once per compiler and
# target, and linked as often as needed.
objects() {
  local tc=$1 n=$2 src=$WORK/src.$2.c obj=$WORK/obj.${1%-*}.$2.o bss=$WORK/bss.${1%-*}.o
  if [ ! -f "$src" ]; then
    gen_source "$n" "$src" "$WORK/src.$n.manifest"
    echo "bss_probe 4242" >>"$WORK/src.$n.manifest"
  fi
  [ -f "$obj" ] || $(tc_cc "$tc") -c -fPIC -O1 -o "$obj" "$src" 2>>"$WORK/compile.log"
  [ -f "$bss" ] || $(tc_cc "$tc") -c -fPIC -O1 -o "$bss" "$WORK/bss.c" 2>>"$WORK/compile.log"
  echo "$obj $bss"
}

# tc_strip TC: the binutils strip for TC's target.
tc_strip() {
  case $(tc_arch "$1") in
    x86_64 | i386) echo strip ;;
    aarch64) echo aarch64-linux-gnu-strip ;;
    riscv64) echo riscv64-linux-gnu-strip ;;
    ppc64el) echo powerpc64le-linux-gnu-strip ;;
    mips64el) echo mips64el-linux-gnuabi64-strip ;;
    *) echo llvm-strip ;;
  esac
}

# loads KIND TC FILE MANIFEST: for a library, check_loads; for a PIE, it runs
# and finds its own symbols, as it is and with DT_GNU_HASH removed from a copy.
loads() {
  local kind=$1 tc=$2 f=$3 man=$4 run out copy
  if [ "$kind" = lib ]; then
    check_loads "$tc" "$f" "$man"
    return
  fi
  run=$(tc_run "$tc")
  copy=$f.nognu
  cp "$f" "$copy"
  "$DROPGNUHASH" "$copy" >/dev/null
  for exe in "$f" "$copy"; do
    if ! out=$($run "$(realpath "$exe")" "$man" 2>&1); then
      fail "$(basename "$exe") does not run or find its symbols: $(echo "$out" | head -3)"
      return 1
    fi
  done
  pass
}

# file_checks KIND TC STYLE FILE MANIFEST PLACE: the checks that depend on
# the bytes of FILE (and of FILE.orig) alone: the loaders, the dynamic
# entries and sections, .dynsym, the layout, eu-elflint and strip.  PLACE is
# the placement the tool reported.
file_checks() {
  local kind=$1 tc=$2 style=$3 f=$4 man=$5 place=$6 name lint gt retired
  name=$(basename "$f")
  gt=$(gnu_tag "$f")
  retired=$(retired_name "$f")
  loads "$kind" "$tc" "$f" "$man" || true

  # The dynamic entries and the sections of the tables.
  if ! has_dyn "$f" HASH; then
    fail "$name: no DT_HASH after the conversion"
  elif [ "$(section_type "$f" .hash)" != HASH ]; then
    fail "$name: no .hash section of type HASH after the conversion"
  elif [ "$style" = gnu ] && has_dyn "$f" "$gt"; then
    fail "$name: DT_$gt is still there"
  elif [ "$style" = both ] && ! has_dyn "$f" "$gt"; then
    fail "$name: DT_$gt was removed from a library that had both tables"
  elif [ "$style" = both ] && [ "$(section_type "$f" "$retired")" = "" ]; then
    fail "$name: the GNU table section was not renamed $retired"
  elif readelf -SW "$f" | grep -q " $gt "; then
    fail "$name: a section of type $gt is left"
  else
    pass
  fi

  if ! cmp -s <(readelf --dyn-syms -W "$f.orig") <(readelf --dyn-syms -W "$f"); then
    fail "$name: .dynsym changed"
  else
    pass
  fi

  # The new-segment placement adds a PT_LOAD, and says so.
  lint=$(layout_new "$f.orig" "$f" "$([ "$place" = new-segment ] && echo 1 || echo 0)")
  if [ -n "$lint" ]; then fail "$name: $(echo $lint)"; else pass; fi

  lint=$(elflint_new "$f.orig" "$f")
  if [ -n "$lint" ]; then fail "$name: eu-elflint reports new problems: $lint"; else pass; fi

  # strip rewrites the file from its section headers: the new tables must
  # be described well enough to come through whole.
  # A strip that refuses the linker's own file (binutils' riscv64 strip on
  # lld 14's output: "not enough room for program headers") tests nothing.
  cp "$f" "$f.stripped"
  if ! $(tc_strip "$tc") "$f.stripped" 2>"$f.strip.err"; then
    cp "$f.orig" "$f.orig.stripped"
    if $(tc_strip "$tc") "$f.orig.stripped" 2>/dev/null; then
      fail "$name: strip refuses the converted file: $(head -1 "$f.strip.err")"
    else
      echo "note: $name: $(tc_strip "$tc") refuses the input too; not stripped"
    fi
  else
    loads "$kind" "$tc" "$f.stripped" "$man" || true
  fi
}

# convert_check KIND TC STYLE FILE MANIFEST: converts FILE, built with
# --hash-style=STYLE, and runs every check on it.
convert_check() {
  local kind=$1 tc=$2 style=$3 f=$4 man=$5 name rc=0 place old new key failures passed
  name=$(basename "$f")
  if ! has_dyn "$f" "$(gnu_tag "$f")" || { [ "$style" = gnu ] && has_dyn "$f" HASH; } ||
     { [ "$style" = both ] && ! has_dyn "$f" HASH; }; then
    fail "$name: the linker did not make the hash tables of --hash-style=$style"
    return
  fi
  cp "$f" "$f.orig"
  old=$(stat -c %s "$f")
  "$TOVRIN" "$f" >"$f.out" 2>"$f.err" || rc=$?
  new=$(stat -c %s "$f")
  if [ "$rc" -ne 0 ]; then
    row "$name" refused "$old" "$new"
    if cmp -s "$f.orig" "$f"; then
      fail "$name: refused (status $rc): $(head -1 "$f.err")"
    else
      fail "$name: refused (status $rc) and the file changed: $(head -1 "$f.err")"
    fi
    return
  fi
  place=$(placement_of "$f.out" "$old" "$new")
  row "$name" "$place" "$old" "$new"
  [ -s "$f.err" ] && echo "note: $name: tovrin said on stderr: $(head -2 "$f.err")"

  # Bytes that passed these checks earlier in the run pass them again.
  key=$(result_key "convert $kind $tc $style" "$f.orig" "$f" "$man")
  if ! result_verified "$key"; then
    failures=$FAILURES passed=$CHECKS
    file_checks "$kind" "$tc" "$style" "$f" "$man" "$place"
    [ "$FAILURES" -ne "$failures" ] || result_record "$key" $((CHECKS - passed))
  fi

  # --check finds every symbol through every table after the conversion
  # (the new SysV one, and a GNU table that stays), and answers no for the
  # linker's GNU-only file: its GNU table finds every symbol, but a loader
  # that reads only DT_HASH finds none.  A "both" input is not checked
  # before: lld 14's own SysV table misses the UTF-8 names, which is what
  # the conversion mends.
  if "$TOVRIN" --check "$f" >"$f.check" 2>&1; then
    pass
  else
    fail "$name: tovrin --check fails on $(basename "$f"): $(head -3 "$f.check")"
  fi
  if [ "$style" = gnu ]; then
    rc=0
    "$TOVRIN" --check "$f.orig" >"$f.orig.check" 2>&1 || rc=$?
    if [ "$rc" -eq 1 ] && grep -q "^no SysV hash table (DT_HASH)" "$f.orig.check" &&
       ! grep -q "missing:" "$f.orig.check"; then
      pass
    else
      fail "$name: tovrin --check on the GNU-only $(basename "$f.orig"): status $rc: $(head -3 "$f.orig.check")"
    fi
  fi

  # The file now has no GNU hash section: a default run does nothing.
  cp "$f" "$f.again"
  rc=0
  "$TOVRIN" "$f.again" >"$f.again.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || ! cmp -s "$f" "$f.again"; then
    fail "$name: a second run changed the file or failed (status $rc): $(head -1 "$f.again.out")"
  else
    pass
  fi

  # A library that had both tables keeps its size and its string table: only
  # the SysV table is refilled where it is (and the GNU section retired).
  if [ "$style" = both ]; then
    strtab() { readelf -dW "$1" | awk '$2 ~ /^\((STRTAB|STRSZ)\)$/ { print $2, $3 }'; }
    if [ "$(stat -c %s "$f")" != "$(stat -c %s "$f.orig")" ]; then
      fail "$name: a library with both tables grew: $(stat -c %s "$f.orig") -> $(stat -c %s "$f") bytes"
    elif [ "$(strtab "$f")" != "$(strtab "$f.orig")" ]; then
      fail "$name: DT_STRTAB or DT_STRSZ changed: $(strtab "$f.orig" | tr '\n' ' ') -> $(strtab "$f" | tr '\n' ' ')"
    else
      pass
    fi
  fi

  # -l never changes anything, even on a file with a GNU hash section.
  cp "$f.orig" "$f.list"
  rc=0
  "$TOVRIN" -l "$f.list" >"$f.list.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || ! cmp -s "$f.orig" "$f.list"; then
    fail "$name: -l changed the file or failed (status $rc)"
  else
    pass
  fi

  # -r on a GNU-only input converts first, then rebuilds the new table.
  if [ "$style" = gnu ]; then
    cp "$f.orig" "$f.r"
    rc=0
    "$TOVRIN" -r "$f.r" >"$f.r.out" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
      fail "$name: -r failed (status $rc): $(grep -v '^\*\*' "$f.r.out" | head -1)"
    else
      # The rebuild fills the table the conversion made, in the same order:
      # any other byte means that one of them wrote something else.  The
      # same bytes load as the conversion's did above.
      if cmp -s "$f" "$f.r"; then
        pass
      else
        fail "$name: -r gives other bytes than a plain conversion: $(cmp "$f" "$f.r" 2>&1 | head -1)"
        loads "$kind" "$tc" "$f.r" "$man" || true
      fi
    fi
  fi
}

# link KIND TC N STYLE OUT LDFLAGS: links the library or PIE OUT, or takes
# it from the run's shared fixtures (see common.sh), keyed by the sources
# it is made from and the link's flags.
link() {
  local kind=$1 tc=$2 n=$3 style=$4 out=$5 ldflags=$6 key objs main
  key=$(fixture_key convert "$kind" "$(tc_cc "$tc")" "$n" "$style" "${ldflags//$WORK/WORK}" \
    "$(declare -f gen_source objects)" "$(cat "$WORK/bss.c" "$WORK/version.map")" \
    "$([ "$kind" = lib ] || cat "$SUPPORT/selfcheck.c")")
  fixture_get "$key" "$out" "$WORK/src.$n.manifest" && return 0
  objs=$(objects "$tc" "$n")
  # shellcheck disable=SC2086  # objs and ldflags are lists of words
  if [ "$kind" = lib ]; then
    $(tc_cc "$tc") -shared -o "$out" $objs -Wl,--hash-style=$style $ldflags
  else
    main=$WORK/selfcheck.${tc%-*}.o
    [ -f "$main" ] || $(tc_cc "$tc") -c -fPIE -O1 -o "$main" "$SUPPORT/selfcheck.c" 2>>"$WORK/compile.log"
    $(tc_cc "$tc") -fPIE -pie -o "$out" $objs "$main" -ldl -Wl,--hash-style=$style $ldflags
  fi
  fixture_put "$key" "$out" "$WORK/src.$n.manifest"
}

for entry in "${LIBS[@]}"; do
  read -r tc label ldflags <<<"$entry"
  if [ -z "$NATIVE_TOOL" ] && [[ " $EMULATED_ONCE " == *" $(tc_arch "$tc") "* ]]; then
    echo "SKIP toolchain $tc: converted only by a native build of the tool"
    continue
  fi
  toolchain_ready "$tc" || continue
  for n in $(sizes_for "$tc"); do
    for style in $STYLES; do
      lib=$WORK/$tc.$label.$style.$n.so
      link lib "$tc" "$n" "$style" "$lib" "$ldflags"
      convert_check lib "$tc" "$style" "$lib" "$WORK/src.$n.manifest"
    done
  done
  echo "done $tc $label"
done

for entry in "${PIES[@]}"; do
  read -r tc n ldflags <<<"$entry"
  toolchain_ready "$tc" || continue
  for style in $STYLES; do
    exe=$WORK/$tc.pie.$style.$n
    link pie "$tc" "$n" "$style" "$exe" "$ldflags"
    convert_check pie "$tc" "$style" "$exe" "$WORK/src.$n.manifest"
  done
  echo "done $tc PIE $n"
done

# patch_le FILE OFFSET WIDTH VALUE: writes VALUE there, little-endian.
patch_le() {
  local bytes="" i
  for ((i = 0; i < $3; i++)); do bytes+=$(printf '\\x%02x' $((($4 >> (8 * i)) & 255))); done
  printf "$bytes" | dd of="$1" bs=1 seek=$(($2)) conv=notrunc status=none
}

# dyn_entry_offset FILE TAG: the file offset of the first dynamic entry TAG.
dyn_entry_offset() {
  local dyn idx
  dyn=$(readelf -lW "$1" | awk '$1 == "DYNAMIC" { print $2 }')
  idx=$(readelf -dW "$1" | awk -v t="($2)" '$1 ~ /^0x/ { if ($2 == t) { print n; exit } n++ }')
  echo $((dyn + idx * 16))
}

# Damaged libraries that the conversion must refuse, leaving them as they
# were: LABEL, then the damage done to a copy of a good 64-bit library.
refuse_no_strsz() { patch_le "$1" "$(dyn_entry_offset "$1" STRSZ)" 8 21; }   # DT_DEBUG
refuse_no_strtab() { patch_le "$1" "$(dyn_entry_offset "$1" STRTAB)" 8 21; }
refuse_no_dynamic() {
  local phoff idx
  phoff=$(readelf -hW "$1" | awk '/Start of program headers/ { print $5 }')
  idx=$(readelf -lW "$1" | awk '/^  [A-Z]/ && $1 != "Type" { if ($1 == "DYNAMIC") { print n; exit } n++ }')
  patch_le "$1" $((phoff + idx * 56 + 0)) 4 0                                 # PT_NULL
}
if toolchain_ready x86_64-gcc-bfd; then
  good=$WORK/x86_64-gcc-bfd.default.gnu.600.so.orig
  for damage in no_strsz no_strtab no_dynamic; do
    bad=$WORK/refuse.$damage.so
    cp "$good" "$bad"
    "refuse_$damage" "$bad"
    cmp -s "$good" "$bad" && { fail "$damage: the damage did not change the file"; continue; }
    cp "$bad" "$bad.orig"
    rc=0
    "$TOVRIN" "$bad" >"$bad.out" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
      fail "$damage: converted instead of refused: $(tr '\n' ' ' <"$bad.out")"
    elif ! cmp -s "$bad.orig" "$bad"; then
      fail "$damage: refused (status $rc) but the file changed"
    else
      pass
      echo "ok refused $damage: $(grep -v '^\*\*' "$bad.out" | head -1)"
    fi
  done
fi

# Fields are read little-endian only: a big-endian MIPS library with an
# xhash table (ld.bfd -EB) is refused whole and left as it was.
be=$WORK/bigendian.mips64.so
if ! command -v mips64el-linux-gnuabi64-ld.bfd >/dev/null; then
  echo "SKIP big-endian MIPS: mips64el-linux-gnuabi64-ld.bfd is not installed"
elif ! clang --target=mips64-linux-gnuabi64 -c -fPIC -O1 -o "$be.o" "$WORK/bss.c" 2>"$be.log" ||
     ! mips64el-linux-gnuabi64-ld.bfd -EB -m elf64btsmip -shared --hash-style=gnu -o "$be" "$be.o" 2>>"$be.log"; then
  echo "SKIP big-endian MIPS: cannot build one here ($(head -1 "$be.log"))"
else
  cp "$be" "$be.orig"
  rc=0
  "$TOVRIN" "$be" >"$be.out" 2>&1 || rc=$?
  if [ "$rc" -ne 1 ] || ! cmp -s "$be" "$be.orig" || ! grep -q 'not a little-endian ELF file' "$be.out"; then
    fail "big-endian MIPS: status $rc, file $(cmp -s "$be" "$be.orig" && echo unchanged || echo changed): $(head -1 "$be.out")"
  else
    pass
  fi
fi

echo
cat "$SUMMARY"
finish
