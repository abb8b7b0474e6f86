// libFuzzer target: tovrin --check on any byte string.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run(data, size, fuzz::Mode::Check);
  return 0;
}
