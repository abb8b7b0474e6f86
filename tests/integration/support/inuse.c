/* A program that has a library loaded and keeps calling into it while the
 * library is edited on disk.
 *
 *   inuse LIB N READY
 *
 * dlopen()s LIB and resolves f1..fN, where fI returns I, and bss_probe,
 * which returns 4242 while the library's bss reads zero.  Then, round after
 * round until SIGTERM, it calls every resolved pointer and looks eight names
 * up again through dlsym (f1, which the edit may rename on disk, and seven
 * others in turn), checking every value.  READY is created after the first
 * round.  On SIGTERM it prints "CALLS calls LOOKUPS lookups ROUNDS rounds"
 * and exits 0; the first wrong value or failed lookup is printed and exits 1.
 * The loader maps the file it opened, so a crash here (SIGBUS, SIGSEGV) says
 * that the mapped inode was written or truncated under the process. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*fn)(void);

static volatile sig_atomic_t stop;
static void on_term(int sig) { (void)sig; stop = 1; }

static void *must_resolve(void *h, const char *name) {
  void *p = dlsym(h, name);
  if (!p) {
    printf("FAIL %s does not resolve: %s\n", name, dlerror());
    exit(1);
  }
  return p;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: inuse LIB N READY\n");
    return 2;
  }
  int n = atoi(argv[2]);
  if (n < 1) return 2;
  signal(SIGTERM, on_term);
  void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    printf("FAIL dlopen: %s\n", dlerror());
    return 1;
  }
  fn *f = calloc((size_t)n + 1, sizeof *f);
  char name[32];
  for (int i = 1; i <= n; i++) {
    snprintf(name, sizeof name, "f%d", i);
    f[i] = (fn)must_resolve(h, name);
  }
  fn probe = (fn)must_resolve(h, "bss_probe");

  unsigned long long calls = 0, lookups = 0, rounds = 0;
  int next = 1;
  while (!stop) {
    for (int i = 1; i <= n; i++, calls++)
      if (f[i]() != i) {
        printf("FAIL f%d returned %d in round %llu\n", i, f[i](), rounds);
        return 1;
      }
    if (probe() != 4242) {
      printf("FAIL bss_probe returned %d in round %llu\n", probe(), rounds);
      return 1;
    }
    calls++;
    for (int k = 0; k < 8; k++, lookups++) {
      int i = k == 0 ? 1 : next;
      if (k) next = next % n + 1;
      snprintf(name, sizeof name, "f%d", i);
      fn g = (fn)must_resolve(h, name);
      if (g() != i) {
        printf("FAIL dlsym(%s) returned a function giving %d in round %llu\n",
               name, g(), rounds);
        return 1;
      }
    }
    if (rounds++ == 0) {
      FILE *r = fopen(argv[3], "w");
      if (!r) {
        perror(argv[3]);
        return 2;
      }
      fclose(r);
    }
  }
  printf("%llu calls %llu lookups %llu rounds\n", calls, lookups, rounds);
  return 0;
}
