/* The main program of an executable that exports its own functions: it looks
 * each one up through the dynamic loader and calls it.
 *
 *   EXE MANIFEST
 *
 * Each manifest line is "NAME VALUE".  NAME is looked up twice, in the global
 * scope (dlsym(RTLD_DEFAULT, ...)) and through the handle of the main program
 * (dlopen(NULL, ...)); both must find it, agree, and the function, called as
 * int (*)(void), must return VALUE.  The executable's own functions are found
 * only through its own symbol hash table, so this checks that table.  Prints
 * one line per failure and a summary; exits 1 on any failure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MANIFEST\n", argv[0]);
    return 2;
  }
  void *self = dlopen(NULL, RTLD_NOW);
  if (!self) {
    printf("FAIL dlopen(NULL): %s\n", dlerror());
    return 1;
  }
  FILE *m = fopen(argv[1], "r");
  if (!m) {
    perror(argv[1]);
    return 2;
  }
  char name[512], line[600];
  int value, checked = 0, failed = 0;
  while (fgets(line, sizeof line, m)) {
    if (sscanf(line, "%511s %d", name, &value) != 2) continue;
    checked++;
    void *global = dlsym(RTLD_DEFAULT, name), *own = dlsym(self, name);
    if (!global || !own) {
      printf("FAIL %s does not resolve (%s)\n", name,
             !global && !own ? "global scope and own handle"
             : !global       ? "global scope"
                             : "own handle");
      failed++;
    } else if (global != own) {
      printf("FAIL %s resolves to two addresses\n", name);
      failed++;
    } else if (((int (*)(void))global)() != value) {
      printf("FAIL %s returned %d, not %d\n", name,
             ((int (*)(void))global)(), value);
      failed++;
    }
  }
  printf("%s: %d checked, %d failed\n", argv[0], checked, failed);
  return failed ? 1 : 0;
}
