// libFuzzer target: tovrin with no options (the conversion) on any byte string.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run(data, size, fuzz::Mode::Default);
  return 0;
}
