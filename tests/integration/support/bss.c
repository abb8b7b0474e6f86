/* Linked into every library of the cases: 20,000 bytes of bss, which must
 * still read zero when new tables go behind it, and a call into the C
 * library, as real libraries make: each library then needs libc.so.6 and a
 * versioned symbol from it. */
#include <unistd.h>
unsigned char bss_area[20000];
int bss_probe(void) {
  unsigned char any = 0;
  for (unsigned i = 0; i < sizeof bss_area; i++) any |= bss_area[i];
  return (getpid() > 0 ? 4242 : 0) + any;
}

/* Two functions whose names a linker may store in one string, "foo" as the
 * tail of "xfoo": a rename of foo then renames xfoo too. */
int xfoo(void) { return 1001; }
int foo(void) { return 1002; }
