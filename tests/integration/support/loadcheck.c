/* Loads a library with the system's dynamic loader and checks its symbols.
 *
 *   loadcheck LIB MANIFEST
 *
 * Each manifest line is "NAME VALUE": NAME must resolve through dlsym and,
 * called as int (*)(void), return VALUE.  A line "! NAME" says that NAME
 * must not resolve.  Prints one line per failure and a summary; exits 1 on
 * any failure. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: loadcheck LIB MANIFEST\n");
    return 2;
  }
  void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    printf("FAIL dlopen: %s\n", dlerror());
    return 1;
  }
  FILE *m = fopen(argv[2], "r");
  if (!m) {
    perror(argv[2]);
    return 2;
  }
  char name[512];
  int value, checked = 0, failed = 0;
  char line[600];
  while (fgets(line, sizeof line, m)) {
    if (line[0] == '!' && sscanf(line + 1, "%511s", name) == 1) {
      checked++;
      if (dlsym(h, name)) {
        printf("FAIL %s resolves but should not\n", name);
        failed++;
      }
      continue;
    }
    if (sscanf(line, "%511s %d", name, &value) != 2) continue;
    checked++;
    int (*f)(void) = (int (*)(void))dlsym(h, name);
    if (!f) {
      printf("FAIL %s does not resolve\n", name);
      failed++;
    } else if (f() != value) {
      printf("FAIL %s returned %d, not %d\n", name, f(), value);
      failed++;
    }
  }
  printf("%s: %d checked, %d failed\n", argv[1], checked, failed);
  return failed ? 1 : 0;
}
