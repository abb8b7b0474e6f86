// libFuzzer target: tovrin -f fn_1 -t gn_1 on any byte string.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run(data, size, fuzz::Mode::Rename);
  return 0;
}
