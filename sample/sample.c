/* A small library for trying tovrin out. */
int sample_add(int a, int b) { return a + b; }
int sample_mul(int a, int b) { return a * b; }
const char *sample_name(void) { return "sample"; }
int sample_counter = 42;
