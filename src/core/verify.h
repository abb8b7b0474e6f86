// Checks an edited image the way a loader will use it, before it is
// installed: from the dynamic array and the program headers alone, never the
// section headers, which loaders do not read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tovrin.h"

namespace tovrin {

// A range of addresses [lo, hi).
struct AddrRange {
  uint64_t lo = 0, hi = 0;
};

// A defined symbol that a table does not lead to.
struct MissingSymbol {
  uint64_t index = 0;
  std::string name;  // escaped for printing (escape.h)
};

// What a loader finds through one hash table that the dynamic array names.
struct TableReport {
  std::string kind;          // "SysV", "GNU" or "MIPS GNU-style"
  std::string tag;           // the dynamic tag that names the table
  uint64_t nbucket = 0;
  uint64_t defined = 0;      // defined global, weak and unique dynamic symbols
  uint64_t found = 0;        // of them, reached through this table
  std::vector<MissingSymbol> missing;  // the first five not reached
};

// Looks every defined dynamic symbol up through each hash table that the
// dynamic array names, as a loader does, and reports per table (SysV first).
// A fault means the image cannot be read that way at all: a table outside
// the PT_LOADs' file data, or one a loader would loop in or read past.
// No table named gives no report and no fault.
template <typename E>
Fault loader_lookups(Image img, std::vector<TableReport> &tables);

// The checks before an edited image is installed: every table finds every
// defined symbol; DT_HASH, DT_GNU_HASH, DT_SYMTAB and DT_STRTAB and their
// tables lie inside a PT_LOAD's file data; PT_LOADs are sorted, congruent
// and share no page; and every byte of `before`'s PT_LOAD file data lies at
// its address in `after` unchanged, except in `changed`.  Two PT_LOADs
// (known by p_vaddr) that share a page in `before` may share it in `after`.
// With before.data null (an edit in place, whose original is gone) the byte
// comparison is skipped and no shared page is excused.
//
// With `copied`, the result's unchanged bytes were copied by the kernel as
// its layout says, and only what the edit wrote is in memory: then each
// loaded range must lie where the layout put the input's bytes, the pages
// the edit wrote are compared in full (but for the bytes it may change),
// and of the rest only a sample, whether loaded or not.
struct Copied {
  Layout layout;
  uint64_t page = 0;              // the unit of `written`
  std::vector<bool> written;      // the result's pages that hold `edited`
  std::vector<AddrRange> edited;  // the result's file offsets the edit may change
};
template <typename E>
Fault verify_result(Image before, Image after,
                    const std::vector<AddrRange> &changed,
                    const Copied *copied = nullptr);

// The input as verify_result reads the result, except for the SysV table's
// buckets and chains, which every edit rewrites.  A result that fails
// verify_result while its input passes this was broken by the tool.
template <typename E>
Fault check_input(Image img);

// What a library without section headers has in their place: the tables
// as a loader finds them through the dynamic array, as file offsets, and
// the number of dynamic symbols, which a loader takes from DT_HASH's
// nchain, else from where the GNU table's chains end, else on MIPS from
// DT_MIPS_SYMTABNO.  Every defined symbol's name ends inside DT_STRSZ.
struct DynamicTables {
  uint64_t symtab = 0, nsyms = 0, syment = 0;
  uint64_t strtab = 0, strsz = 0;
  bool has_sysv = false, has_gnu = false;
  uint64_t sysv = 0, sysv_size = 0;
  uint64_t gnu = 0, gnu_size = 0;  // DT_GNU_HASH's table, else DT_MIPS_XHASH's
};
template <typename E>
Fault dynamic_tables(Image img, DynamicTables &t);

// Section headers that disagree with the table the dynamic array names at
// their address: its address, offset, size, record size or alignment.
// Loaders never read them, but strip, objcopy and debuggers do.
template <typename E>
void header_disagreements(Image img, std::vector<std::string> &problems);

}  // namespace tovrin
