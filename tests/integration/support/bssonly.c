/* A library of one function and 100,000 bytes of bss, linked without the C
 * runtime: with nothing to put in .data, lld gives the bss a PT_LOAD of its
 * own with no file data, at the offset where the file data before it ends.
 * The function does not touch the bss: on i386, its GOT would be data. */
char big[100000];
int bss_only(void) { return 4545; }
