// Header, section and segment listing.
#include <cstdio>

#include "access.h"

namespace tovrin {

template <typename E>
void tovrin_listcontent(Image) {
  puts("** ELF headers");
}

template void tovrin_listcontent<Elf64>(Image);
template void tovrin_listcontent<Elf32>(Image);

}  // namespace tovrin
