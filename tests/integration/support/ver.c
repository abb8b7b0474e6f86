/* foo in two versions: foo@V1 (hidden, the old one) and foo@@V2 (default). */
int foo_v1(void) { return 1; }
int foo_v2(void) { return 2; }
__asm__(".symver foo_v1, foo@V1");
__asm__(".symver foo_v2, foo@@V2");
int other(void) { return 3; }
