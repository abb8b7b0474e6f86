// Public operations of tovrin.  Each works on the whole file mapped as one
// byte image; the driver owns the descriptor and every mapping.
//
// Every operation is a template over the ELF target (elf.h: class, byte
// order, SysV word width), which the driver picks once (with_target).  Operations that can refuse an image
// return a Fault and change nothing when they do.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/elf.h"

// MinGW's "printf" format is Microsoft's, which knows no %zu or %llu; the
// tool formats with the C99 functions MinGW's libstdc++ selects.
#ifdef __MINGW32__
#define TOVRIN_PRINTF gnu_printf
#else
#define TOVRIN_PRINTF printf
#endif

namespace tovrin {

struct Image {
  uint8_t *data;
  uint64_t size;
};

// Why an image was refused: a one-line reason, which the sink prints after
// "tovrin: FILE: ".
struct Fault {
  std::string text;
  // The tool's own result failed its check before it was installed: a bug
  // in the tool, never in the input.
  bool unsound = false;
  // The result was installed all the same (only the directory's sync failed).
  bool installed = false;
  // The disk or the quota had no room: a later try, once other results
  // have replaced their files and freed the old ones' blocks, may succeed.
  bool no_space = false;
  explicit operator bool() const { return !text.empty(); }
};

Fault fault(const char *fmt, ...) __attribute__((format(TOVRIN_PRINTF, 1, 2)));
// printf's formatting, into a string.
std::string vformat(const char *fmt, va_list ap);
std::string format(const char *fmt, ...) __attribute__((format(TOVRIN_PRINTF, 1, 2)));

// One of the tool's fixed messages, as it was written on its own line
// ("...\n", some of them "tovrin: ...\n"): its words, for the sink to print
// behind the prefix.
Fault fixed_message(const char *text);

// The smallest page any supported machine maps with; p_align below it
// means this.
constexpr uint64_t kMinPage = 4096;

// `v` rounded up to a multiple of `a` (a > 0).
constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The result's bytes in terms of the input's: [0, breakpoint) stays where
// it is, [breakpoint, old_size) moves `gap` bytes on, and the result is
// `new_size` bytes long.  Every byte that nothing is copied to reads zero.
struct Layout {
  uint64_t old_size = 0;
  uint64_t breakpoint = 0;  // old_size when nothing moves
  uint64_t gap = 0;
  uint64_t new_size = 0;    // at least old_size + gap

  // Where the input byte at `off` lies in the result.
  uint64_t moved(uint64_t off) const { return off < breakpoint ? off : off + gap; }

  static Layout same(uint64_t size) { return {size, size, 0, size}; }
};

// File offsets and addresses are both 64-bit numbers, and taking one for
// the other is an easy mistake where they meet: in the conversion's plan
// and in what it moves.  There they have types of their own, which add and
// subtract plain distances and compare only with their own kind.
template <typename Tag>
struct Place {
  uint64_t v = 0;
  constexpr Place() = default;
  constexpr explicit Place(uint64_t x) : v(x) {}
  Place operator+(uint64_t d) const { return Place(v + d); }
  Place operator-(uint64_t d) const { return Place(v - d); }
  uint64_t operator-(Place o) const { return v - o.v; }
  auto operator<=>(const Place &) const = default;
};
using Offset = Place<struct OffsetTag>;
using Addr = Place<struct AddrTag>;

// The ELF identification and a whole header: magic, class, byte order.
// Enough for the listing, which reads any ELF file.
Fault check_elf_ident(Image img);
// What every edit needs besides: a shared object, of a machine whose hash
// table words are 32 bits.
Fault check_elf_header(Image img);

class Sink;

// Whether the section headers name a GNU-style hash table or, in a library
// without them, the dynamic array does.
template <typename E> bool has_gnu_hash(Image img);
// -l: the ELF header, the sections and the segments, row by row.
template <typename E> void list_headers(Image img, Sink &sink);

// The System V gABI symbol hash, in 32-bit arithmetic over unsigned bytes.
uint32_t elf_hash(const char *name);

}  // namespace tovrin
