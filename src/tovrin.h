// Public operations of tovrin.  Each works on the whole file mapped as one
// byte image; the driver owns the descriptor and every mapping.
//
// Every operation is a template over the ELF class (Elf32, Elf64); the
// ...64 and ...32 names are its instantiations, and the driver picks one by
// EI_CLASS.  Operations that can refuse an image return a Fault and change
// nothing when they do.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "elf.h"

namespace tovrin {

struct Image {
  uint8_t *data;
  uint64_t size;
};

// Why an image was refused.  `verbatim` texts are the tool's fixed messages
// and are printed as they stand; the others are one-line reasons that the
// driver prints after "tovrin: FILE: ".
struct Fault {
  std::string text;
  bool verbatim = false;
  // The tool's own result failed its check before it was installed: a bug
  // in the tool, never in the input.
  bool unsound = false;
  // The result was installed all the same (only the directory's sync failed).
  bool installed = false;
  explicit operator bool() const { return !text.empty(); }
};

Fault fault(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// printf's formatting, into a string.
std::string vformat(const char *fmt, va_list ap);

Fault fixed_message(const char *text);

// The smallest page any supported machine maps with; p_align below it
// means this.
constexpr uint64_t kMinPage = 4096;

// `v` rounded up to a multiple of `a` (a > 0).
constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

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

// Where a conversion puts the string table copy and the new table, in the
// order they are tried (the first that fits wins):
//  - Padding: in the file bytes that already follow .dynstr's segment;
//    nothing moves and the file does not grow;
//  - Segment: behind that segment, in a gap opened in the file;
//  - NewSegment: behind every segment in memory, appended to the file with a
//    PT_LOAD of its own, in a free (PT_NULL) program header;
//  - Tail: behind every segment in memory, by growing the last one; its bss
//    becomes file zeros.
enum class Placement { Padding, Segment, NewSegment, Tail };

// What a conversion will do, computed from the unchanged image, so that
// applying it cannot fail.  Offsets of things that exist before the edit
// are offsets in the unchanged image; `*_off` of the new string table and
// table are offsets in the result.  The result is the input with `gap` zero
// bytes opened at `breakpoint`, `new_size` bytes long.
struct ConvertPlan {
  uint64_t old_size = 0;     // the input
  uint64_t new_size = 0;     // the result
  uint64_t gap = 0;          // bytes opened at breakpoint (0: nothing moves)
  Offset breakpoint;         // end of the grown segment's file data
  Placement placement = Placement::Segment;
  uint64_t grown_phdr = 0;   // index of the PT_LOAD that maps the new tables
  Offset grown_offset;       // its p_offset and p_vaddr (neither changes)
  Addr grown_vaddr;
  Addr ext_lo;               // its old end of file data and of memory: what
  Addr ext_hi;               // lies there stays in it
  uint64_t new_filesz = 0;   // its p_filesz and p_memsz afterwards
  uint64_t new_memsz = 0;
  uint64_t null_slot = 0;    // NewSegment: the PT_NULL header it takes
  uint64_t new_align = 0;    // NewSegment: the new PT_LOAD's p_align
  uint64_t bss_written = 0;  // Tail: bss bytes that become file zeros
  uint64_t dynsym_idx = 0;
  uint64_t dynstr_idx = 0;
  Offset dynstr_old_off;
  uint64_t dynstr_size = 0;  // old sh_size; the copy gets one zero byte more
  Offset dynstr_off;         // the copy, in the result
  Addr dynstr_addr;
  Offset content_end;        // end of the copy and table, in the result
  uint64_t hash_idx = 0;     // the header of the new table, or the old table
  Offset hash_off;           // new table (install), in the result
  Addr hash_addr;
  uint32_t nbucket = 0;
  uint32_t nchain = 0;
  uint64_t gnu_idx = 0;      // the GNU hash section, when there is one
  // Indices in the dynamic array: DT_STRTAB, DT_STRSZ, and (install) the
  // entry that becomes DT_HASH (DT_GNU_HASH's, unless the GNU table is kept).
  uint64_t strtab_dyn = 0, strsz_dyn = 0, hash_dyn = 0;
  bool install = false;      // a new table is written (GNU hash only)
  bool rename_hash = false;  // the new table's header is renamed ".hash"
  // The GNU-style table's section takes this name, e.g. ".old.hash" for
  // ".gnu.hash" (null: it keeps its name).
  const char *retire_gnu = nullptr;
  bool prelinked = false;    // DT_HASH disagrees with the table's address
  // Both tables kept (--keep-gnu-hash on a GNU-only library): the new table
  // gets a section header of its own, DT_HASH joins DT_GNU_HASH.
  bool keep_gnu = false;
  bool move_dynamic = false; // no spare DT_NULL: the array moves, one longer
  uint64_t dyn_entries = 0;  // the moved array's entries
  Offset dyn_off;            // the moved array, in the result
  Addr dyn_addr;
  uint64_t dynamic_idx = 0;  // the .dynamic section header (0: none)
  Offset shoff;              // the section header table, in the result
};

// The ELF identification and a whole header: magic, class, byte order.
// Enough for the listing, which reads any ELF file.
Fault check_elf_ident(Image img);
// What every edit needs besides: a shared object, of a machine whose hash
// table words are 32 bits.
Fault check_elf_header(Image img);
// Both header tables lie inside the image, for the file's class.  Every
// edit needs them; the listing prints what it can without.
Fault check_header_tables(Image img);
int is_64bit_elf(Image img);

template <typename E> int is_valid_elf(Image img);
template <typename E> int has_gnuhash(Image img);
template <typename E>
Fault rename_func(Image img, const char *old_func, const char *new_func,
                  bool &renamed);
template <typename E> Fault rehash(Image img);
// Applies `plan` to the result, which holds the input laid out as the plan
// says: its bytes behind `breakpoint` already moved by `gap`.
template <typename E>
Fault convert_gnu_to_sysv(Image img, const ConvertPlan &plan);
template <typename E> void tovrin_listcontent(Image img);
// `keep_gnu`: a GNU-only library keeps its GNU table beside the new one.
template <typename E>
Fault tovrin_compute_gap(Image img, ConvertPlan &plan, bool keep_gnu = false);

// The System V gABI symbol hash, in 32-bit arithmetic over unsigned bytes.
uint32_t elf_hash(const char *name);

// The 64-bit and 32-bit instantiations, by the names the driver forwards to.
inline int is_valid_elf64(Image i) { return is_valid_elf<Elf64>(i); }
inline int is_valid_elf32(Image i) { return is_valid_elf<Elf32>(i); }
inline int has_gnuhash64(Image i) { return has_gnuhash<Elf64>(i); }
inline int has_gnuhash32(Image i) { return has_gnuhash<Elf32>(i); }
inline Fault rename_func64(Image i, const char *o, const char *n, bool &r) {
  return rename_func<Elf64>(i, o, n, r);
}
inline Fault rename_func32(Image i, const char *o, const char *n, bool &r) {
  return rename_func<Elf32>(i, o, n, r);
}
inline Fault rehash64(Image i) { return rehash<Elf64>(i); }
inline Fault rehash32(Image i) { return rehash<Elf32>(i); }
inline Fault convert_gnu_to_sysv64(Image i, const ConvertPlan &p) {
  return convert_gnu_to_sysv<Elf64>(i, p);
}
inline Fault convert_gnu_to_sysv32(Image i, const ConvertPlan &p) {
  return convert_gnu_to_sysv<Elf32>(i, p);
}
inline void tovrin_listcontent64(Image i) { tovrin_listcontent<Elf64>(i); }
inline void tovrin_listcontent32(Image i) { tovrin_listcontent<Elf32>(i); }
inline Fault tovrin_compute_gap64(Image i, ConvertPlan &p) {
  return tovrin_compute_gap<Elf64>(i, p);
}
inline Fault tovrin_compute_gap32(Image i, ConvertPlan &p) {
  return tovrin_compute_gap<Elf32>(i, p);
}

}  // namespace tovrin
