/* Linked against the versioned library once foo is renamed bar. */
#include <stdio.h>
int bar(void);
int main(void) { printf("%d\n", bar()); return 0; }
