// Runs tovrin's operations on an in-memory image the way the driver runs
// them on a mapped file, and traps on any broken promise.
//
// Every buffer is allocated to exactly the image's size, so AddressSanitizer
// reports a single byte read or written outside it (a mapping would hide
// that up to the end of its last page).  The growth before a conversion is
// the driver's: the image is copied into a buffer larger by the gap whose
// tail is zero.
//
// The promises checked besides memory safety and UB:
//   - the read-only steps (validity, GNU-hash test, gap, listing) never
//     write to the image, which the driver maps read-only;
//   - an operation that refuses leaves its image byte for byte as it was.
// (When a second edit refuses after a first has changed the file, the
// driver writes back its copy of the original; tests/test_robust.cpp and
// the corruption sweep check that through the real binary.)
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tovrin.h"

namespace fuzz {

using tovrin::ConvertPlan;
using tovrin::Fault;
using tovrin::Image;

enum class Mode { List, Default, Rehash, Rename };

// The rename asked for by the rename target: a name the seed libraries
// export, so that the fuzzer starts from inputs where it succeeds.
constexpr const char *kOldName = "fn_1";
constexpr const char *kNewName = "gn_1";

// A file system refuses to grow a file past what it can hold; the driver
// then ends with a refusal before the conversion runs.  Gaps beyond this
// stand for that case, so the fuzzer does not spend its memory on them.
constexpr uint64_t kMaxGrowth = 64u << 20;

struct Buffer {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size;
  explicit Buffer(uint64_t n) : bytes(new uint8_t[n]), size(n) {}
  Image image() { return {bytes.get(), size}; }
};

inline void unchanged_or_trap(const uint8_t *now, const uint8_t *before,
                              uint64_t n) {
  if (memcmp(now, before, n) != 0) __builtin_trap();
}

// The driver's forwarding: the instantiation follows EI_CLASS.
inline bool is64(Image img) { return tovrin::is_64bit_elf(img) != 0; }
inline int is_valid_elf(Image i) {
  return is64(i) ? tovrin::is_valid_elf64(i) : tovrin::is_valid_elf32(i);
}
inline int has_gnuhash(Image i) {
  return is64(i) ? tovrin::has_gnuhash64(i) : tovrin::has_gnuhash32(i);
}
inline Fault compute_gap(Image i, ConvertPlan &p) {
  return is64(i) ? tovrin::tovrin_compute_gap64(i, p)
                 : tovrin::tovrin_compute_gap32(i, p);
}
inline Fault convert(Image i, uint64_t size, uint64_t gap,
                     const ConvertPlan &p) {
  return is64(i) ? tovrin::convert_gnu_to_sysv64(i, size, gap, p)
                 : tovrin::convert_gnu_to_sysv32(i, size, gap, p);
}
inline Fault rehash(Image i) {
  return is64(i) ? tovrin::rehash64(i) : tovrin::rehash32(i);
}
inline Fault rename_func(Image i, const char *o, const char *n, int &r) {
  return is64(i) ? tovrin::rename_func64(i, o, n, r)
                 : tovrin::rename_func32(i, o, n, r);
}
inline void listcontent(Image i) {
  if (is64(i))
    tovrin::tovrin_listcontent64(i);
  else
    tovrin::tovrin_listcontent32(i);
}

// An edit on `file`; when it refuses, the image must be as it was before it.
template <typename Op>
bool edit(Buffer &file, Op op) {
  Buffer before(file.size);
  memcpy(before.bytes.get(), file.bytes.get(), file.size);
  if (Fault f = op(file.image())) {
    unchanged_or_trap(file.bytes.get(), before.bytes.get(), file.size);
    return false;
  }
  return true;
}

// One run of the driver in `mode` on the file `data`.
inline void run(const uint8_t *data, size_t size, Mode mode) {
  if (size == 0) return;  // an empty file cannot be mapped: refused first
  Buffer file(size);
  memcpy(file.bytes.get(), data, size);
  Image img = file.image();

  // The read-only steps, on the first mapping.
  bool valid = !tovrin::check_elf_header(img) && is_valid_elf(img);
  // Every edit needs sound header tables; the listing does without.
  if (valid && mode != Mode::List && tovrin::check_header_tables(img)) return;
  bool gnu = valid && has_gnuhash(img);
  if (valid && mode == Mode::List) listcontent(img);
  ConvertPlan plan;
  bool gap_ok = gnu && mode != Mode::List && !compute_gap(img, plan);
  unchanged_or_trap(file.bytes.get(), data, size);
  if (!valid || mode == Mode::List || (gnu && !gap_ok)) return;

  if (gnu) {
    if (plan.gap > kMaxGrowth) return;
    Buffer grown(size + plan.gap);
    memcpy(grown.bytes.get(), data, size);
    memset(grown.bytes.get() + size, 0, plan.gap);
    if (Fault f = convert(grown.image(), grown.size, plan.gap, plan)) {
      // The driver truncates the file back to its old size.
      unchanged_or_trap(grown.bytes.get(), data, size);
      return;
    }
    file = std::move(grown);
  }

  if (mode == Mode::Rehash) {
    edit(file, [](Image i) { return rehash(i); });
  } else if (mode == Mode::Rename) {
    int renamed = 0;
    bool ok = edit(file, [&](Image i) {
      return rename_func(i, kOldName, kNewName, renamed);
    });
    if (ok && renamed) edit(file, [](Image i) { return rehash(i); });
  }
}

}  // namespace fuzz
