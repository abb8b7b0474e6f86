/* Linked into the bigbss libraries of the cases: 64 MiB of bss, which a
 * conversion must not write out as file zeros, and which must still read
 * zero afterwards (one byte of each page is looked at). */
unsigned char big_bss[64 << 20];
int big_bss_probe(void) {
  unsigned char any = 0;
  for (unsigned long i = 0; i < sizeof big_bss; i += 4096) any |= big_bss[i];
  return 4343 + any;
}
