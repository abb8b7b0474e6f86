/* Three exported functions: the source of the small seed libraries. */
int fn_0(int x) { return x + 1; }
int fn_1(int x) { return x * 3; }
int fn_2(int x) { return fn_0(x) - fn_1(x); }
