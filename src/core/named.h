// The memory that the dynamic array names: relocation tables, the arrays of
// constructors and destructors, the symbols, their names and versions.  A
// loader reads those ranges by address, whatever the section headers say;
// a new table placed in one would be read as part of it.
#pragma once

#include <vector>

#include "core/view.h"

namespace tovrin {

struct Named {
  const char *what;  // the entry that gives the address, e.g. "DT_REL"
  uint64_t addr = 0, size = 0;
  uint64_t end() const { return addr + size; }
  bool meets(uint64_t lo, uint64_t hi) const { return addr < hi && lo < end(); }
};

// Every non-empty range that the dynamic array names, checked: none wraps,
// and where two ranges or a range and a section with file data share
// bytes, one holds the other whole (a linker may count DT_JMPREL's table
// into DT_RELA's; glibc takes it so).  Anything else leaves unclear what a
// loader reads there, and is refused.
template <typename E>
Fault named_ranges(const View<E> &v, std::vector<Named> &out);

// The highest r_offset + st_size of the dynamic relocations (0: none).
// eu-elflint takes a relocation to write st_size bytes of its symbol at
// r_offset, and a read-only segment that starts at or below that end to be
// written: a text relocation.
template <typename E>
uint64_t relocated_end(const View<E> &v);

}  // namespace tovrin
