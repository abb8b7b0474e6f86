// A result laid out in place, for tests and the fuzzers that build one in a
// buffer of exactly its size.
#pragma once

#include <cstring>

#include "core/tovrin.h"

namespace tovrin {

// Opens the gap of `layout` in an image that already holds the input's
// bytes at their old offsets and has grown to new_size: the moving bytes go
// `gap` bytes on and the bytes they leave read zero.
inline void open_gap(Image grown, const Layout &l) {
  if (l.old_size > l.breakpoint)
    memmove(grown.data + l.breakpoint + l.gap, grown.data + l.breakpoint,
            l.old_size - l.breakpoint);
  if (l.gap) memset(grown.data + l.breakpoint, 0, l.gap);
}

}  // namespace tovrin
