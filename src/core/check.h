// Soundness checks that operations run before they change anything.  Each
// proves that what the operation will touch lies inside the image, and
// returns a one-line reason naming the section index and the bad value.
#pragma once

#include <string>
#include <vector>

#include "core/access.h"
#include "core/escape.h"

namespace tovrin {

// Both header tables, when present, lie inside the image with entry sizes at
// least the record sizes.
template <typename E> Fault check_tables(Image img);

// The section headers and the dynamic array name the same tables, each at
// the address its segment maps it, and nchain counts .dynsym's symbols.
// The edits go through the section headers, loaders through addresses.
template <typename E> Fault check_views_agree(Image img);

// A byte range of the image that an edit reads or writes, for messages.
struct Region {
  const char *what;
  uint64_t off, len;
};

// Every region lies inside the image of `size` bytes, and no two share a
// byte.  An edit writes each region in turn and reads the others
// afterwards; an overlap would let one write change what the next step
// reads.
Fault check_disjoint(const std::vector<Region> &r, uint64_t size);

template <typename E>
uint64_t symbol_count(const Shdr<E> *dynsym) {
  return uint64_t(dynsym->sh_size) / sizeof(Sym<E>);
}

// A section's name for messages, escaped (escape.h), or "?" when it has
// none.
template <typename E>
std::string name_or_unknown(Image img, const Shdr<E> *sh) {
  const char *name = section_name<E>(img, sh);
  return name ? escape_name(name) : "?";
}

}  // namespace tovrin
