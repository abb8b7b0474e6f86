/* Rewrites an ELF file's header into one form of extended numbering, as the
 * gABI allows any file to use it, in place:
 *   shnum     e_shnum 0, the section count in section 0's sh_size;
 *   shstrndx  e_shstrndx SHN_XINDEX, the names' index in its sh_link;
 *   phnum     e_phnum PN_XNUM, the program header count in its sh_info.
 * Either class, either byte order. */
#include <string.h>

#include "elfbytes.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  FILE *f = load(argv[2]);
  int w = is64 ? 8 : 4;
  long shoff = (long)rd(is64 ? 40 : 32, w);
  long phnum = is64 ? 56 : 44, shnum = is64 ? 60 : 48, shstrndx = is64 ? 62 : 50;
  long sh_size = shoff + (is64 ? 32 : 20), sh_link = shoff + (is64 ? 40 : 24),
       sh_info = shoff + (is64 ? 44 : 28);
  if (!shoff) { fprintf(stderr, "%s: no section headers\n", argv[2]); return 1; }
  if (!strcmp(argv[1], "shnum")) {
    wr(sh_size, w, rd(shnum, 2));
    wr(shnum, 2, 0);
  } else if (!strcmp(argv[1], "shstrndx")) {
    wr(sh_link, 4, rd(shstrndx, 2));
    wr(shstrndx, 2, 0xffff);
  } else if (!strcmp(argv[1], "phnum")) {
    wr(sh_info, 4, rd(phnum, 2));
    wr(phnum, 2, 0xffff);
  } else {
    return 2;
  }
  fseek(f, 0, SEEK_SET);
  fwrite(b, 1, size, f);
  return fclose(f) ? 2 : 0;
}
