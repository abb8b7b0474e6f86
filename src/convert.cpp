// GNU-to-SysV conversion.
#include "hash.h"

namespace tovrin {

template <typename E>
Fault tovrin_compute_gap(Image, ConvertPlan &) {
  return fault("conversion of GNU hash tables is not implemented yet");
}

template <typename E>
Fault convert_gnu_to_sysv(Image, uint64_t, uint64_t, const ConvertPlan &) {
  return fault("conversion of GNU hash tables is not implemented yet");
}

template Fault tovrin_compute_gap<Elf64>(Image, ConvertPlan &);
template Fault tovrin_compute_gap<Elf32>(Image, ConvertPlan &);
template Fault convert_gnu_to_sysv<Elf64>(Image, uint64_t, uint64_t, const ConvertPlan &);
template Fault convert_gnu_to_sysv<Elf32>(Image, uint64_t, uint64_t, const ConvertPlan &);

}  // namespace tovrin
