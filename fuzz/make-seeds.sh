#!/usr/bin/env bash
# Regenerates the committed seed corpus (fuzz/corpus/): the seed source
# built by gcc with ld.bfd and gold, stripped, small enough to commit.  The
# fuzz build adds clang-built seeds of its own.
set -euo pipefail
cd "$(dirname "$0")"
common=(-shared -fPIC -O1 -nostdlib -s -Wl,-z,max-page-size=0x1000)
build() {  # NAME FLAGS...
  local name=$1
  shift
  gcc "${common[@]}" "$@" -o "corpus/$name.so" seed.c
}
mkdir -p corpus
bfd=(-fuse-ld=bfd -Wl,-z,noseparate-code)
build x86_64-gcc-bfd-gnu "${bfd[@]}" -Wl,--hash-style=gnu
build x86_64-gcc-bfd-sysv "${bfd[@]}" -Wl,--hash-style=sysv
build x86_64-gcc-bfd-both "${bfd[@]}" -Wl,--hash-style=both
build x86_64-gcc-gold-gnu -fuse-ld=gold -Wl,--hash-style=gnu
build i386-gcc-bfd-gnu -m32 "${bfd[@]}" -Wl,--hash-style=gnu
build i386-gcc-bfd-both -m32 "${bfd[@]}" -Wl,--hash-style=both
