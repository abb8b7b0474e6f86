// The plan of a GNU-to-SysV conversion: where the new table goes, what
// moves, and what becomes of each table.  plan_conversion (convert.h) and
// the steps that keep the GNU table (keep_gnu.h) fill it in; the result's
// edits and its check read it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/tovrin.h"

namespace tovrin {

// The PT_LOAD that grows to hold the new data, and what it covers.
struct GrownSegment {
  uint64_t phdr = 0;         // its index; p_offset and p_vaddr stay
  uint64_t new_filesz = 0;   // its p_filesz and p_memsz afterwards
  uint64_t new_memsz = 0;
};

// Where the new table goes (a library that has both tables has its SysV
// table refilled where it is, and nothing placed).  Only the last resort
// may put the table in writable memory:
//  - Padding: in the file bytes that already follow .dynstr's segment;
//    nothing moves and the file does not grow;
//  - InSegment: behind that segment, in a gap opened in the file;
//  - NewSegment: a read-only PT_LOAD of its own behind every segment in
//    memory, taken when it costs the file less than InSegment or InSegment
//    does not fit;
//  - Tail: behind every segment in memory, by growing the last one, with
//    its bss written out, and with its permissions; only where no new
//    segment can be made: a program or a dynamic loader without a free
//    program header, whose table cannot move.
struct InPlace {};  // a library with both tables: nothing is placed
struct Padding {
  GrownSegment seg;
};
struct InSegment {
  GrownSegment seg;
};
// The new segment lies in the file right behind the last PT_LOAD's file
// data, where a gap opens and only unloaded bytes follow: strip and objcopy
// lay a file out that way, and keep such a segment as it is.  It takes a
// free (PT_NULL) program header; without one the program header table moves
// to the segment's start, longer by the new entries, with a PT_PHDR that
// names it there.  A moved dynamic array gets a writable PT_LOAD of its own
// on the next page.
struct NewSegment {
  bool moves_phdrs = false;
  uint64_t phnum = 0;        // e_phnum afterwards
  uint64_t phdr_bytes = 0;   // the moved table's size (0: it stays)
  Offset off;                // the read-only segment
  Addr vaddr;
  uint64_t size = 0;         // its p_filesz and p_memsz
  uint64_t align = 0;
  Offset dyn_off;            // the writable one, when dyn_size != 0
  Addr dyn_vaddr;
  uint64_t dyn_size = 0;
  uint64_t follows = 0;      // the PT_LOAD whose file data it follows
  uint64_t loads() const { return dyn_size ? 2 : 1; }
};
struct Tail {
  GrownSegment seg;
  uint64_t bss_written = 0;  // bss bytes that become file zeros
  std::string why;           // why no new segment could be made
  bool writable = false;     // the grown segment is, and the table with it
};
using Placement = std::variant<InPlace, Padding, InSegment, NewSegment, Tail>;

// The segment that grows, or null for a new one.
inline const GrownSegment *grown_segment(const Placement &p) {
  if (auto *x = std::get_if<Padding>(&p)) return &x->seg;
  if (auto *x = std::get_if<InSegment>(&p)) return &x->seg;
  if (auto *x = std::get_if<Tail>(&p)) return &x->seg;
  return nullptr;
}

// Where the new data lies in the result: the segment that maps it (grown
// or new) keeps one distance between offset and address.
struct NewData {
  Offset seg_offset;         // that segment's p_offset and p_vaddr
  Addr seg_vaddr;
  Offset data_off;           // where the new data starts
  Offset hash_off;           // the new table (a GNU-only library)
  Offset end;                // end of everything placed
  Addr addr_of(Offset o) const { return seg_vaddr + (o - seg_offset); }
};

// What moves in the file: everything at or behind `breakpoint` moves on by
// `gap`, except what the grown segment maps by address in [bss_lo, bss_hi]
// (its bss, a zero-size section at its end, a PT_TLS there): that keeps
// the place the segment gives it.
// Behind a new segment, what lies in that bss keeps the offset it had:
// linkers give it the end of the segment's file data, and the new segment
// does not grow that segment.
struct Move {
  Offset breakpoint;
  uint64_t gap = 0;
  bool has_bss = false;
  bool bss_keeps_offset = false;
  Addr bss_lo, bss_hi;
  Offset seg_offset;
  Addr seg_vaddr;

  bool in_bss(Offset off, Addr addr, bool mapped) const {
    return has_bss && off >= breakpoint && mapped && addr >= bss_lo && addr <= bss_hi;
  }
  Offset operator()(Offset off, Addr addr, bool mapped) const {
    if (off < breakpoint) return off;
    if (in_bss(off, addr, mapped))
      return bss_keeps_offset ? off : seg_offset + (addr - seg_vaddr);
    return off + gap;
  }
  // For what has file data, which never lies in the bss.
  Offset operator()(Offset off) const { return off < breakpoint ? off : off + gap; }
};

// A library with both tables: its SysV table is refilled where it is.
struct RefillTable {
  uint64_t hash_idx = 0;     // its section (0: none, without section headers)
  Offset off;
  bool prelinked = false;    // DT_HASH disagrees with the table's address
};
// A GNU-only library: a new table, whose header is the GNU-style table's
// (renamed ".hash" unless kept), and whose dynamic entry is DT_HASH's or
// else the GNU-style table's, retagged.  A library without section
// headers gets no header: the dynamic entry is all that names the table.
struct NewTable {
  uint32_t nbucket = 0, nchain = 0;
  uint64_t align = 4;
  bool rename_hash = false;
  uint64_t hash_dyn = 0;
  uint64_t word = 4;  // the target's SysV word
  uint64_t size() const { return word * (2 + uint64_t(nbucket) + nchain); }
};

// The tables the conversion reads and writes, and what becomes of each.
struct TablePlan {
  uint64_t dynsym_idx = 0, dynstr_idx = 0;  // sections (0: none)
  Offset dynstr_old_off;
  uint64_t dynstr_size = 0;
  uint64_t gnu_idx = 0;      // the GNU-style table's section (0: none)
  std::variant<RefillTable, NewTable> table;

  const NewTable *new_table() const { return std::get_if<NewTable>(&table); }
};

// Both tables kept (--keep-gnu-hash on a GNU-only library): the new table
// gets a section header of its own, appended to the table, and DT_HASH
// joins DT_GNU_HASH; without a spare DT_NULL the dynamic array moves into
// the new data, one entry longer.
struct MovedDynamic {
  uint64_t entries = 0;
  uint64_t dynamic_idx = 0;  // the .dynamic section header (0: none)
  Offset off;                // in the result
  Addr addr;
  uint64_t size(uint64_t entsize) const { return entries * entsize; }
};
struct KeepGnuPlan {
  uint64_t hash_idx = 0;     // the new section header
  uint64_t hash_dyn = 0;     // the entry that becomes DT_HASH
  // Where the GNU-style table's section stays in use under a name that
  // ends in ".hash", null; else the name it takes, whose tail is ".hash".
  const char *retire_gnu = nullptr;
  uint32_t hash_name = 0;    // the new header's sh_name
  std::optional<MovedDynamic> moved;
  Offset shoff;              // the longer section header table, in the result
};

// What a conversion will do, computed from the unchanged input.  Offsets of
// what exists before the edit are input offsets; NewData's, MovedDynamic's
// and `shoff` are offsets in the result.
struct ConvertPlan {
  Layout layout;             // what is copied where
  Move move;                 // the new offset of what was there
  Placement placement;
  NewData data;
  TablePlan tables;
  std::optional<KeepGnuPlan> keep;

  // The header of the table written or refilled, and its dynamic entry.
  uint64_t hash_idx() const;
  uint64_t hash_dyn() const;
  // A section's name is written over: ".hash", or a retired GNU name.
  bool writes_section_names() const;
};

}  // namespace tovrin
