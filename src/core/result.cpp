#include "core/result.h"

#include <cstdint>
#include <cstring>

namespace tovrin {

using ull = unsigned long long;

// A file offset is a signed 64-bit number (off_t, with 64-bit file offsets
// on every host), and a buffer in memory holds at most SIZE_MAX bytes.
Fault check_layout(const Layout &l, uint64_t input_size) {
  if (l.old_size != input_size || l.breakpoint > l.old_size)
    return fault("layout of %llu bytes breaking at %llu does not fit the "
                 "file of %llu bytes",
                 ull(l.old_size), ull(l.breakpoint), ull(input_size));
  if (l.gap > UINT64_MAX - l.old_size || l.new_size < l.old_size + l.gap)
    return fault("layout of %llu bytes does not hold a gap of %llu",
                 ull(l.new_size), ull(l.gap));
  if (l.new_size > SIZE_MAX || l.new_size > uint64_t(INT64_MAX))
    return fault("file too large to grow by %llu bytes",
                 ull(l.new_size - l.old_size));
  return {};
}

void lay_out(Image from, const Layout &l, uint8_t *to) {
  if (l.breakpoint) memcpy(to, from.data, l.breakpoint);
  if (l.old_size > l.breakpoint)
    memcpy(to + l.breakpoint + l.gap, from.data + l.breakpoint,
           l.old_size - l.breakpoint);
}

Fault MemoryOutput::build(const Layout &l, Image &result) {
  if (Fault f = check_layout(l, input_.size)) return f;
  bytes_.assign(l.new_size, '\0');
  lay_out(input_, l, reinterpret_cast<uint8_t *>(bytes_.data()));
  result = {reinterpret_cast<uint8_t *>(bytes_.data()), l.new_size};
  return {};
}

}  // namespace tovrin
