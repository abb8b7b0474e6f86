#!/usr/bin/env bash
# -l on real libraries: the whole listing must equal the one built here from
# what readelf -hSlW reports (every number cut to its low 32 bits, ends
# wrapping at 2^32), and the file must not change.
source "$(dirname "$0")/support/common.sh" "$@"

# Type and machine numbers for the names readelf prints.
declare -A SHT=([NULL]=0 [PROGBITS]=1 [SYMTAB]=2 [STRTAB]=3 [RELA]=4 [HASH]=5
  [DYNAMIC]=6 [NOTE]=7 [NOBITS]=8 [REL]=9 [SHLIB]=10 [DYNSYM]=11
  [INIT_ARRAY]=14 [FINI_ARRAY]=15 [PREINIT_ARRAY]=16 [GROUP]=17
  [GNU_HASH]=0x6ffffff6 [VERDEF]=0x6ffffffd [VERNEED]=0x6ffffffe
  [VERSYM]=0x6fffffff [ARM_EXIDX]=0x70000001 [ARM_ATTRIBUTES]=0x70000003
  [AARCH64_ATTRIBUTES]=0x70000003 [X86_64_UNWIND]=0x70000001)
declare -A PT=([NULL]=0 [LOAD]=1 [DYNAMIC]=2 [INTERP]=3 [NOTE]=4 [SHLIB]=5
  [PHDR]=6 [TLS]=7 [GNU_EH_FRAME]=0x6474e550 [GNU_STACK]=0x6474e551
  [GNU_RELRO]=0x6474e552 [GNU_PROPERTY]=0x6474e553 [EXIDX]=0x70000001)
declare -A EM=(["Advanced Micro Devices X86-64"]=62 [AArch64]=183 [ARM]=40
  ["Intel 80386"]=3)
SH_NAMES=(NULL PROGBITS SYMTAB STRTAB RELA HASH DYNAMIC NOTE NOBITS REL SHLIB DYNSYM)
PH_NAMES=(NULL LOAD DYNAMIC INTERP NOTE SHLIB PHDR)

# type_number MAP NAME: the number of a type that readelf names, also in its
# LOOS+0x.., LOPROC+0x.. or "0000000c: <unknown>" spelling.
type_number() {
  local -n map=$1
  case $2 in
    LOOS+0x*) echo $((0x60000000 + ${2#LOOS+})) ;;
    LOPROC+0x*) echo $((0x70000000 + ${2#LOPROC+})) ;;
    *": <unknown>") echo $((16#${2%%:*})) ;;
    *) [ -n "${map[$2]:-}" ] || { echo "unknown type $2" >&2; return 1; }
       echo $((map[$2])) ;;
  esac
}

# lo32 HEX: the low 32 bits of a hexadecimal number of any length.
lo32() { local h=00000000$1; echo $((16#${h: -8})); }

# expected LIB: the listing, from readelf -hSlW alone.
expected() {
  local line mode=h machine= shoff= shentsize= shnum= phoff= phentsize= phnum=
  local -a sec=() seg=()
  local re_sec='^ +\[ *([0-9]+)\] (.*[^ ])? +([A-Z][A-Za-z0-9_+]*|[0-9a-f]{8}: <unknown>) +([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) [0-9a-f]+ .* ([0-9]+)$'
  local re_seg='^ +([A-Z][A-Za-z0-9_+]*) +0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x([0-9a-f]+) .* (0x)?([0-9a-f]+)$'
  while IFS= read -r line; do
    case $line in
      "Section Headers:"*) mode=S; continue ;;
      "Program Headers:"*) mode=l; continue ;;
      *"Section to Segment mapping"*|"Key to Flags:"*) mode=x; continue ;;
    esac
    case $mode in
      h)
        case $line in
          *Machine:*) machine=${EM[$(echo "${line#*:}" | sed 's/^ *//')]:-?} ;;
          *"Start of section headers:"*) shoff=$(awk '{print $5}' <<<"$line") ;;
          *"Size of section headers:"*) shentsize=$(awk '{print $5}' <<<"$line") ;;
          *"Number of section headers:"*) shnum=$(awk '{print $5}' <<<"$line") ;;
          *"Start of program headers:"*) phoff=$(awk '{print $5}' <<<"$line") ;;
          *"Size of program headers:"*) phentsize=$(awk '{print $5}' <<<"$line") ;;
          *"Number of program headers:"*) phnum=$(awk '{print $5}' <<<"$line") ;;
        esac ;;
      S)
        if [[ $line =~ $re_sec ]]; then
          local i=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]} t addr off size
          t=$(type_number SHT "${BASH_REMATCH[3]}") || return 1
          addr=$(lo32 "${BASH_REMATCH[4]}") off=$(lo32 "${BASH_REMATCH[5]}")
          size=$(lo32 "${BASH_REMATCH[6]}")
          sec+=("$(printf ' #%2d    | %16s | 0x%08X (%8s) | 0x%08X:0x%08X | 0x%08X:0x%08X | %8X | 0x%04X' \
            "$i" "$name" "$t" "${SH_NAMES[$t]:---}" "$addr" $(((addr + size) & 0xFFFFFFFF)) \
            "$off" $(((off + size) & 0xFFFFFFFF)) "$size" $((BASH_REMATCH[7] & 0xFFFFFFFF)))")
        fi ;;
      l)
        if [[ $line =~ $re_seg ]]; then
          local t off vaddr filesz memsz align
          t=$(type_number PT "${BASH_REMATCH[1]}") || return 1
          off=$(lo32 "${BASH_REMATCH[2]}") vaddr=$(lo32 "${BASH_REMATCH[3]}")
          filesz=$(lo32 "${BASH_REMATCH[4]}") memsz=$(lo32 "${BASH_REMATCH[5]}")
          align=$(lo32 "${BASH_REMATCH[7]}")  # readelf writes a zero alignment as "0"
          seg+=("$(printf ' #%2d    | 0x%08X (_%8s) | 0x%08X:0x%08X | %8X | 0x%08X:0x%08X | %8X | 0x%04X' \
            "${#seg[@]}" "$t" "${PH_NAMES[$t]:---}" "$vaddr" $(((vaddr + memsz) & 0xFFFFFFFF)) \
            "$memsz" "$off" $(((off + filesz) & 0xFFFFFFFF)) "$filesz" "$align")")
        fi ;;
    esac
  done < <(readelf -hSlW "$1")
  [ "${#sec[@]}" -eq "$shnum" ] || { echo "parsed ${#sec[@]} of $shnum sections" >&2; return 1; }
  [ "${#seg[@]}" -eq "$phnum" ] || { echo "parsed ${#seg[@]} of $phnum segments" >&2; return 1; }
  echo "** ELF headers"
  printf -- '- machine: 0x%02x\n' "$machine"
  printf -- '- section header: offset=0x%08X; ends=0x%08X\n' $((shoff & 0xFFFFFFFF)) \
    $(((shoff + shnum * shentsize) & 0xFFFFFFFF))
  printf -- '- program header: offset=0x%08X; ends=0x%08X\n' $((phoff & 0xFFFFFFFF)) \
    $(((phoff + phnum * phentsize) & 0xFFFFFFFF))
  echo "** Listing sections"
  echo "section | ____________name | type_________________ | vaddr________________ | offset_______________ | ____size | _align "
  [ "$shnum" -eq 0 ] || printf '%s\n' "${sec[@]}"
  echo "** Listing segments"
  echo "segment | type__________________ | vaddr________________ | ___vsize | offset_______________ | ___fsize | _align "
  [ "$phnum" -eq 0 ] || printf '%s\n' "${seg[@]}"
}

# check TC LIB: the listing of LIB equals the expected one; LIB is unchanged.
check() {
  local tc=$1 lib=$2
  cp "$lib" "$lib.orig"
  if ! expected "$lib" >"$lib.want" 2>"$lib.parse"; then
    fail "$tc: cannot parse readelf's view of $lib: $(cat "$lib.parse")"
    return
  fi
  local rc=0
  "$TOVRIN" -l "$lib" >"$lib.got" 2>"$lib.err" || rc=$?
  [ "$rc" -eq 0 ] || fail "$tc: tovrin -l exited with $rc"
  [ -s "$lib.err" ] && fail "$tc: tovrin -l wrote to stderr: $(head -3 "$lib.err")"
  cmp -s "$lib" "$lib.orig" || fail "$tc: tovrin -l changed $lib"
  if ! diff -u "$lib.want" "$lib.got" >"$lib.diff"; then
    fail "$tc: listing of $lib differs from readelf's values:"
    head -20 "$lib.diff"
    return
  fi
  pass
  echo "ok $tc $(basename "$lib")"
}

# Each toolchain builds a plain library and one placed above 4 GiB with
# 64 KiB pages, so 64-bit addresses are cut to their low 32 bits.
high() {
  case $1 in
    *-bfd) echo "-Wl,-Ttext-segment=0x100000000 -Wl,-z,max-page-size=0x10000" ;;
    *-lld) echo "-Wl,--image-base=0x100000000 -Wl,-z,max-page-size=0x10000" ;;
  esac
}

for tc in x86_64-gcc-bfd x86_64-clang-lld aarch64-clang-lld aarch64-clang-bfd \
          armhf-clang-lld i386-gcc-bfd; do
  lib=$WORK/lib.$tc.so
  if ! build_lib "$tc" 12 "$lib" -Wl,--hash-style=both >"$WORK/build.$tc.log" 2>&1; then
    case $tc in
      x86_64-gcc-bfd|x86_64-clang-lld) fail "$tc: cannot build a library: $(head -3 "$WORK/build.$tc.log")" ;;
      *) echo "SKIP toolchain $tc: cannot build here ($(head -1 "$WORK/build.$tc.log"))" ;;
    esac
    continue
  fi
  check "$tc" "$lib"
  case $tc in
    x86_64-*|aarch64-*)
      build_lib "$tc" 12 "$lib.high" $(high "$tc") || { fail "$tc: cannot build above 4 GiB"; continue; }
      check "$tc" "$lib.high" ;;
  esac
done
finish
