/* Removes a file's section headers in place, as sstrip-like tools leave a
 * library: e_shoff, e_shnum and e_shstrndx 0, and the file cut behind the
 * last byte that a segment (or the program header table) holds.  What a
 * loader reads is untouched.  Either class, either byte order. */
#include <unistd.h>

#include "elfbytes.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  FILE *f = load(argv[1]);
  int w = is64 ? 8 : 4;
  uint64_t phoff = rd(is64 ? 32 : 28, w);
  uint64_t phentsize = rd(is64 ? 54 : 42, 2), phnum = rd(is64 ? 56 : 44, 2);
  uint64_t end = phoff + phnum * phentsize;
  for (uint64_t i = 0; i < phnum; i++) {
    uint64_t ph = phoff + i * phentsize;
    uint64_t off = rd(ph + (is64 ? 8 : 4), w), filesz = rd(ph + (is64 ? 32 : 16), w);
    if (rd(ph, 4) != 0 && off + filesz > end) end = off + filesz;
  }
  if (end > (uint64_t)size) { fprintf(stderr, "%s: segments run past the file\n", argv[1]); return 1; }
  wr(is64 ? 40 : 32, w, 0);
  wr(is64 ? 60 : 48, 2, 0);
  wr(is64 ? 62 : 50, 2, 0);
  fseek(f, 0, SEEK_SET);
  if (fwrite(b, 1, end, f) != end || fflush(f) || ftruncate(fileno(f), (off_t)end)) return 2;
  return fclose(f) ? 2 : 0;
}
