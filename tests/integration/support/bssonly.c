/* A library of one function and 100,000 bytes of bss, linked without the C
 * runtime: with nothing to put in .data, lld gives the bss a PT_LOAD of its
 * own with no file data, at the offset where the file data before it ends. */
char big[100000];
int bss_only(void) { return 4545 + big[99999]; }
