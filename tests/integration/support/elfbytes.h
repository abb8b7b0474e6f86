/* What the small ELF-patching programs here share: the whole file read into
 * memory, and fields of either byte order read and written at an offset. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char *b;
static long size;
static int is64, big_endian;

static uint64_t rd(uint64_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | b[off + (big_endian ? i : n - 1 - i)];
  return v;
}

__attribute__((unused)) static void wr(uint64_t off, int n, uint64_t v) {
  for (int i = 0; i < n; i++) b[off + (big_endian ? n - 1 - i : i)] = (unsigned char)(v >> (8 * i));
}

/* Opens `path` for update and reads it whole into b; exits 2 on failure. */
static FILE *load(const char *path) {
  FILE *f = fopen(path, "r+b");
  if (!f) { perror(path); exit(2); }
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  b = malloc(size);
  fseek(f, 0, SEEK_SET);
  if (fread(b, 1, size, f) != (size_t)size) exit(2);
  is64 = b[4] == 2;
  big_endian = b[5] == 2;
  return f;
}
