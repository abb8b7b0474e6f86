/* A function of some kilobytes and a pointer to it among the last data of
 * the library.  eu-elflint counts the pointer's relocation as writing the
 * function's st_size bytes from the pointer on, past the end of memory: a
 * read-only segment placed right behind would be a text relocation to it. */
#define R8(x) x x x x x x x x
int big_function(int a) {
  volatile int v = a;
  R8(R8(R8(v = v * 7 + 3;)))
  return v;
}
int (*volatile reach_pointer)(int) = big_function;
int reach_probe(void) { return reach_pointer == big_function ? 4646 : 0; }
