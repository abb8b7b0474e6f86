// Dynamic function symbol rename.
#include "hash.h"

namespace tovrin {

// Refuses every call with a fault, reading neither the image nor the names; `renamed` is zeroed
// before returning.
template <typename E>
Fault rename_func(Image, const char *, const char *, int &renamed) {
  renamed = 0;
  return fault("rename is not implemented yet");
}

template Fault rename_func<Elf64>(Image, const char *, const char *, int &);
template Fault rename_func<Elf32>(Image, const char *, const char *, int &);

}  // namespace tovrin
