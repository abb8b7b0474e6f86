/* Tells which of some files a file is byte for byte, reading each once.
 *
 *   sameas FILE CANDIDATE...
 *
 * Prints the name of the first CANDIDATE with exactly FILE's bytes and
 * exits 0; otherwise prints, for each candidate, its size or the offset of
 * the first byte that differs, and exits 1.  cmp would read FILE once per
 * candidate and compares bytes slowly; this is for files of hundreds of
 * MiB compared again and again. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define MAX 8
#define CHUNK (1 << 20)

int main(int argc, char **argv) {
  int n = argc - 2;
  if (n < 1 || n > MAX) {
    fprintf(stderr, "usage: sameas FILE CANDIDATE... (at most %d)\n", MAX);
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 2;
  }
  struct stat st;
  fstat(fileno(f), &st);
  FILE *c[MAX];
  long long differs[MAX];  /* -1 while it still matches */
  for (int i = 0; i < n; i++) {
    struct stat cs;
    c[i] = fopen(argv[i + 2], "rb");
    if (!c[i]) {
      perror(argv[i + 2]);
      return 2;
    }
    fstat(fileno(c[i]), &cs);
    differs[i] = cs.st_size == st.st_size ? -1 : -2;  /* -2: sizes differ */
  }
  char *buf = malloc(CHUNK), *cbuf = malloc(CHUNK);
  long long off = 0;
  size_t got;
  while ((got = fread(buf, 1, CHUNK, f)) > 0) {
    int alive = 0;
    for (int i = 0; i < n; i++) {
      if (differs[i] != -1) continue;
      if (fread(cbuf, 1, got, c[i]) != got) {
        differs[i] = off;
        continue;
      }
      if (memcmp(buf, cbuf, got)) {
        size_t k = 0;
        while (buf[k] == cbuf[k]) k++;
        differs[i] = off + (long long)k;
        continue;
      }
      alive++;
    }
    if (!alive) break;
    off += (long long)got;
  }
  for (int i = 0; i < n; i++)
    if (differs[i] == -1) {
      printf("%s\n", argv[i + 2]);
      return 0;
    }
  for (int i = 0; i < n; i++) {
    if (differs[i] == -2)
      printf("%s: sizes differ; ", argv[i + 2]);
    else
      printf("%s: first difference at byte %lld; ", argv[i + 2], differs[i]);
  }
  printf("\n");
  return 1;
}
