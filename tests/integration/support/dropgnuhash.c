/* Removes every DT_GNU_HASH entry from the dynamic array of an ELF file of
 * either byte order, in place, shifting the later entries down; on MIPS also every
 * DT_MIPS_XHASH entry, MIPS's GNU-style table.  A loader then has only
 * DT_HASH to find symbols with, as old loaders do. */
#include <string.h>

#include "elfbytes.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  FILE *f = load(argv[1]);
  int w = is64 ? 8 : 4;
  uint64_t phoff = rd(is64 ? 32 : 28, w);
  int phentsize = rd(is64 ? 54 : 42, 2), phnum = rd(is64 ? 56 : 44, 2);
  int mips = rd(18, 2) == 8, removed = 0;
  for (int i = 0; i < phnum; i++) {
    uint64_t ph = phoff + (uint64_t)i * phentsize;
    if (rd(ph, 4) != 2) continue;
    uint64_t off = rd(ph + (is64 ? 8 : 4), w), filesz = rd(ph + (is64 ? 32 : 16), w);
    unsigned char *d = b + off;
    size_t n = filesz / (2 * w), j = 0, k = 0;
    for (; j < n; j++) {
      uint64_t tag = rd(off + j * 2 * w, w);
      if (tag == 0x6ffffef5 || (mips && tag == 0x70000036)) { removed++; continue; }
      memmove(d + k * 2 * w, d + j * 2 * w, 2 * w);
      k++;
      if (tag == 0) break;
    }
    for (; k < j && k < n; k++) memset(d + k * 2 * w, 0, 2 * w);
    break;
  }
  fseek(f, 0, SEEK_SET);
  fwrite(b, 1, size, f);
  fclose(f);
  printf("%s: removed %d GNU-style hash entries\n", argv[1], removed);
  return 0;
}
