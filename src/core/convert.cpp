// GNU-to-SysV conversion.
//
// The new table goes where addresses and file bytes are free, tried in the
// order of Placement (convert.h).  .dynstr stays where it is: a loader reads
// the names through DT_STRTAB, which keeps its value.
// When the file must open a gap, it opens at `breakpoint`, the end of one
// PT_LOAD's file data, and everything behind moves `gap` bytes on; no
// address changes.  `gap` is a multiple of the p_align of every PT_LOAD
// that moves, so each keeps p_offset == p_vaddr modulo its alignment, as
// loaders require; a PT_LOAD without file data does not move.
// The dynamic array names ranges of memory that a loader reads whatever
// the section headers say (named.h): the new table never lies in one.
#include "core/convert.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/hash.h"
#include "core/keep_gnu.h"
#include "core/named.h"
#include "core/report.h"

namespace tovrin {

uint64_t ConvertPlan::hash_idx() const {
  if (keep) return keep->hash_idx;
  if (tables.new_table()) return tables.gnu_idx;
  return std::get<RefillTable>(tables.table).hash_idx;
}

bool ConvertPlan::writes_section_names() const {
  const NewTable *t = tables.new_table();
  return keep ? keep->retire_gnu != nullptr : t && t->rename_hash;
}

uint64_t ConvertPlan::hash_dyn() const {
  if (keep) return keep->hash_dyn;
  const NewTable *t = tables.new_table();
  return t ? t->hash_dyn : 0;
}

namespace {

bool is_pow2(uint64_t v) { return v && !(v & (v - 1)); }

// Pages [lo, hi) that a PT_LOAD maps, at page size `page`.
struct PageRange {
  uint64_t lo, hi;
  bool meets(PageRange o) const { return lo < o.hi && o.lo < hi; }
};

template <typename E>
PageRange pages_of(const Phdr<E> &ph, uint64_t page) {
  uint64_t lo = uint64_t(ph.p_vaddr) / page * page;
  uint64_t end = uint64_t(ph.p_vaddr) + uint64_t(ph.p_memsz);
  uint64_t hi = end < lo ? ~0ull : align_up(end, page);
  return {lo, hi < lo ? ~0ull : hi};
}

template <typename E>
bool section_mapped(const Shdr<E> &sh) {
  return uint64_t(sh.sh_flags) & SHF_ALLOC;
}

// A segment other than PT_LOAD and PT_PHDR describes bytes that a PT_LOAD
// maps; behind the breakpoint it keeps its place in memory with them.
template <typename E>
bool segment_follows_memory(const Phdr<E> &ph) {
  return ph.p_type != PT_LOAD && ph.p_type != PT_PHDR;
}

// The program header that grows to map the new data (none: ~0).
uint64_t grown_phdr(const Placement &p) {
  const GrownSegment *g = grown_segment(p);
  return g ? g->phdr : ~0ull;
}

// The segment whose file data ends at the breakpoint, which the gap opens
// behind.
uint64_t bss_segment(const Placement &p) {
  const GrownSegment *g = grown_segment(p);
  return g ? g->phdr : std::get<NewSegment>(p).follows;
}

// Nothing may straddle `breakpoint`: the move would tear it in two.
template <typename E>
Fault check_nothing_straddles(const View<E> &v, Offset bp, uint64_t grown) {
  auto straddles = [bp](uint64_t off, uint64_t len) {
    return off < bp.v && len > bp.v - off;
  };
  if (straddles(v.eh->e_phoff, v.phdrs.size() * v.eh->e_phentsize) ||
      straddles(v.eh->e_shoff, v.shdrs.size() * v.eh->e_shentsize))
    return fault("a header table spans offset 0x%" PRIx64
                 " where the file must open", bp.v);
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    if (sh.sh_type != SHT_NOBITS && straddles(sh.sh_offset, sh.sh_size))
      return fault("section [%" PRIu64 "] '%s' (offset 0x%" PRIx64
                   " size 0x%" PRIx64 ") spans offset 0x%" PRIx64
                   " where the file must open",
                   i, v.name_or_unknown(sh).c_str(), uint64_t(sh.sh_offset),
                   uint64_t(sh.sh_size), bp.v);
  }
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    if (i != grown && straddles(ph.p_offset, ph.p_filesz))
      return fault("segment [%" PRIu64 "] (offset 0x%" PRIx64
                   " filesz 0x%" PRIx64 ") spans offset 0x%" PRIx64
                   " where the file must open",
                   i, uint64_t(ph.p_offset), uint64_t(ph.p_filesz), bp.v);
  }
  return {};
}

// Every .symtab is walked afterwards to move STT_SECTION symbols.
template <typename E>
Fault check_symtabs(const View<E> &v) {
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (uint64_t(sh.sh_entsize) != sizeof(Sym<E>) ||
        uint64_t(sh.sh_size) % sizeof(Sym<E>) ||
        !at<uint8_t>(v.img, sh.sh_offset, sh.sh_size))
      return fault("section [%" PRIu64 "] '%s': symbol table of size 0x%" PRIx64
                   " and entry size %" PRIu64 " at 0x%" PRIx64 " is unsound",
                   i, v.name_or_unknown(sh).c_str(), uint64_t(sh.sh_size),
                   uint64_t(sh.sh_entsize), uint64_t(sh.sh_offset));
  }
  return {};
}

// What lies in the grown segment's bss keeps its place by address, so it
// must be something without file data; a segment or section with file data
// there (a damaged p_memsz) would be torn from its bytes.
template <typename E>
Fault check_bss_holds_no_file_data(const View<E> &v, const Move &m, uint64_t grown) {
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    if (i != grown && ph.p_filesz != 0 &&
        m.in_bss(offset_of(ph), address_of(ph), segment_follows_memory(ph)))
      return fault("segment [%" PRIu64 "] at 0x%" PRIx64 " has file data but "
                   "lies in the bss of segment [%" PRIu64 "]",
                   i, uint64_t(ph.p_vaddr), grown);
  }
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    if (sh.sh_type != SHT_NOBITS && sh.sh_size != 0 &&
        m.in_bss(offset_of(sh), address_of(sh), section_mapped(sh)))
      return fault("section [%" PRIu64 "] '%s' at 0x%" PRIx64 " has file data "
                   "but lies in the bss of segment [%" PRIu64 "]",
                   i, v.name_or_unknown(sh).c_str(), uint64_t(sh.sh_addr), grown);
  }
  return {};
}

// The conversion writes the ELF header, both header tables, the dynamic
// array, section names, .symtab and an existing SysV table, and reads
// .dynsym and .dynstr in between; each must have bytes of its own.  Nothing
// straddles the breakpoint, so what is apart now stays apart after the move.
template <typename E>
Fault check_written_apart(const View<E> &v, const ConvertPlan &plan) {
  const Ehdr<E> &eh = *v.eh;
  const Phdr<E> &dyn = v.dynamic_phdr();
  const TablePlan &t = plan.tables;
  const RefillTable *refill = std::get_if<RefillTable>(&t.table);
  bool names_written = plan.writes_section_names() && v.shstrndx() < v.shdrs.size();
  const Shdr<E> *names = names_written ? &v.shdrs[v.shstrndx()] : nullptr;
  std::vector<Region> r = {
      {"ELF header", 0, sizeof(Ehdr<E>)},
      {"program header table", eh.e_phoff, v.phdrs.size() * eh.e_phentsize},
      {"section header table", eh.e_shoff, v.shdrs.size() * eh.e_shentsize},
      {"dynamic array", dyn.p_offset, dyn.p_filesz},
      {".dynsym", v.file_offset(v.dynsym.data()), v.dynsym.size_bytes()},
      {".dynstr", t.dynstr_old_off.v, t.dynstr_size},
      {"SysV hash table", refill ? refill->off.v : 0,
       refill ? sysv_words<E>(v.img, refill->off.v).size_bytes() : 0},
      {"section-name table", names ? uint64_t(names->sh_offset) : 0,
       names ? uint64_t(names->sh_size) : 0},
  };
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    if (sh.sh_type == SHT_SYMTAB) r.push_back({".symtab", sh.sh_offset, sh.sh_size});
  }
  return check_disjoint(r, v.img.size);
}

// What goes into the new space: a program header table that moves there,
// the table at its alignment, and last a dynamic array that moves there
// (keep_gnu.h).
struct Content {
  const NewTable *table = nullptr;
  uint64_t dyn_size = 0, dyn_align = 1;
  uint64_t phdr_bytes = 0;
  Offset table_at(Offset off) const { return Offset(align_up((off + phdr_bytes).v, table->align)); }
  Offset table_end(Offset off) const { return table_at(off) + table->size(); }
  Offset end(Offset off) const {
    Offset e = table_end(off);
    return dyn_size ? Offset(align_up(e.v, dyn_align)) + dyn_size : e;
  }
};

// What the dynamic array names (named.h): no new data may lie in those
// ranges, nor below the end of the highest; a new read-only segment also
// starts above every relocation's reach, where eu-elflint sees none of them
// write to it.
struct Occupied {
  std::vector<Named> ranges;
  uint64_t end = 0;
  uint64_t relocated = 0;
  bool meets(uint64_t lo, uint64_t hi) const {
    for (const Named &n : ranges)
      if (n.meets(lo, hi)) return true;
    return false;
  }
};

// The string table, which stays where it is, and the dynamic entries that
// name it for a loader.
template <typename E>
Fault plan_string_table(const View<E> &v, TablePlan &t) {
  t.dynsym_idx = v.dynsym_idx;
  t.dynstr_idx = v.dynstr_idx;
  t.dynstr_old_off = Offset(v.file_offset(v.dynstr.data()));
  t.dynstr_size = v.dynstr.size();
  if (!v.entry(DT_STRTAB)) return fault("the dynamic array has no DT_STRTAB entry");
  if (!v.entry(DT_STRSZ)) return fault("the dynamic array has no DT_STRSZ entry");
  return check_symtabs(v);
}

// Both tables: the SysV one is rebuilt where it is.  Without section
// headers it is where DT_HASH points, so it cannot be prelinked away.
template <typename E>
Fault plan_refill(const View<E> &v, TablePlan &t, const Shdr<E> *hash) {
  RefillTable r;
  if (!hash) {
    if (Fault f = check_sysv_table<E>(v, "to rebuild")) return f;
    r.off = Offset(*v.sysv_table());
    t.table = r;
    return {};
  }
  if (Fault f = check_sysv_table<E>(v, *hash)) return f;
  r.hash_idx = v.shdrs.index_of(*hash);
  r.off = offset_of(*hash);
  // DT_HASH is an address; prelink moves a library's addresses without
  // moving its bytes, so it no longer matches where the segment maps the
  // table.
  const Dyn<E> *d = v.entry(DT_HASH);
  r.prelinked = (d ? uint64_t(d->d_val) : 0) !=
                tovrin::address_of<E>(v.img, hash->sh_offset);
  // The GNU-style table stays in use beside it: DT_GNU_HASH still names
  // it, so its section keeps its name and type.
  t.table = r;
  return {};
}

// The new table's section header, which is the GNU-style table's: its
// alignment, and its name, which becomes ".hash".
template <typename E>
Fault plan_table_header(const View<E> &v, const TablePlan &t, const Shdr<E> &gnu,
                        uint64_t page, NewTable &n) {
  n.align = std::max<uint64_t>(gnu.sh_addralign, n.word);
  if (!is_pow2(n.align) || n.align > page)
    return fault("section [%" PRIu64 "] '%s': sh_addralign 0x%" PRIx64
                 " is not a power of two up to the page size",
                 t.gnu_idx, v.name_or_unknown(gnu).c_str(),
                 uint64_t(gnu.sh_addralign));
  const char *name = v.section_name(gnu);
  if (!name)
    return fault("section [%" PRIu64 "]: its name does not end inside the "
                 "section-name table", t.gnu_idx);
  n.rename_hash = strcmp(name, ".hash") != 0;
  // ".hash" and its NUL are written over the old name.
  if (n.rename_hash && strlen(name) < 5)
    return fault("section [%" PRIu64 "] '%s': name is too short to be "
                 "renamed '.hash'", t.gnu_idx, escape_name(name).c_str());
  return {};
}

// A GNU-only library: a new table in the GNU-style table's header.
template <typename E>
Fault plan_new_table(const View<E> &v, TablePlan &t, const Shdr<E> *gnu, uint64_t page) {
  NewTable n;
  uint64_t nsyms = v.dynsym.size();
  if (nsyms > (UINT32_MAX - 1) / 2) {
    std::string what = v.sectionless() ? std::string("DT_SYMTAB")
                                       : format("section [%" PRIu64 "] '.dynsym'", t.dynsym_idx);
    return fault("%s: %" PRIu64 " symbols are too many for a SysV hash table",
                 what.c_str(), nsyms);
  }
  // Chains of one symbol on average keep a lookup as short as the GNU
  // table made it.
  n.nchain = uint32_t(nsyms);
  n.nbucket = uint32_t(2 * nsyms + 1);
  n.word = sizeof(HashWord<E>);
  n.align = n.word;
  if (gnu)
    if (Fault f = plan_table_header(v, t, *gnu, page, n)) return f;
  // The new table takes DT_HASH's entry, or else that of the GNU-style
  // table (DT_GNU_HASH, or DT_MIPS_XHASH on MIPS).
  const Dyn<E> *entry = v.entry(DT_HASH);
  if (!entry) entry = gnu_hash_entry<E>(v.img);
  if (!entry) return fixed_message("Cannot register hashtable in _DYNAMIC segment.\n");
  n.hash_dyn = uint64_t(entry - v.dynamic.data());
  t.table = n;
  return {};
}

// The tables the conversion reads and writes, and what becomes of each.
// Without section headers the dynamic array names the tables.
template <typename E>
Fault plan_tables(const View<E> &v, TablePlan &t, uint64_t page) {
  if (Fault f = plan_string_table(v, t)) return f;
  if (v.sectionless()) {
    if (v.entry(DT_HASH)) return plan_refill<E>(v, t, nullptr);
    return plan_new_table<E>(v, t, nullptr, page);
  }
  const Shdr<E> *hash = v.section_of_type(SHT_HASH);
  const Shdr<E> *gnu = gnu_hash_section<E>(v.img);
  if (!hash && !gnu)
    return fixed_message(
        "tovrin: non-standard ELF layout detected. Cannot get any .hash section.\n");
  if (gnu) t.gnu_idx = v.shdrs.index_of(*gnu);
  if (hash) return plan_refill(v, t, hash);
  return plan_new_table(v, t, gnu, page);
}

// The largest PT_LOAD alignment, at least the smallest page: the largest
// page the library may be loaded with.  Every distance the file moves by is
// a multiple of it, so moved segments stay congruent to their addresses.
template <typename E>
Fault largest_alignment(const View<E> &v, uint64_t &page) {
  page = kMinPage;
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    if (ph.p_type != PT_LOAD) continue;
    uint64_t a = ph.p_align <= 1 ? kMinPage : uint64_t(ph.p_align);
    if (!is_pow2(a) || a > (1ull << 31))
      return fault("segment [%" PRIu64 "]: p_align 0x%" PRIx64
                   " is not a power of two below 2^32",
                   i, uint64_t(ph.p_align));
    if (a > page) page = a;
  }
  return {};
}

// The file offset of the first thing at or behind `off`: a section or
// segment with file data, a header table, or the end of the file.
template <typename E>
Offset next_in_file(const View<E> &v, Offset off, uint64_t except_phdr) {
  uint64_t next = v.img.size;
  auto take = [&](uint64_t o, uint64_t len) {
    if (len && o >= off.v && o < next) next = o;
  };
  take(v.eh->e_phoff, v.phdrs.size() * v.eh->e_phentsize);
  take(v.eh->e_shoff, v.shdrs.size() * v.eh->e_shentsize);
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    if (sh.sh_type != SHT_NOBITS) take(sh.sh_offset, sh.sh_size);
  }
  for (uint64_t i = 0; i < v.phdrs.size(); i++)
    if (i != except_phdr) take(v.phdrs[i].p_offset, v.phdrs[i].p_filesz);
  return Offset(next);
}

// The index of the first PT_LOAD whose file data holds the file offset
// `off` (or ends there), or the number of program headers when none does.
template <typename E>
uint64_t segment_holding(const View<E> &v, Offset off) {
  uint64_t i = 0;
  for (; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    if (ph.p_type == PT_LOAD && offset_of(ph) <= off &&
        off - offset_of(ph) <= ph.p_filesz)
      break;
  }
  return i;
}

// Padding, else InSegment: behind the file data of .dynstr's segment, when
// that segment has no bss and the addresses behind it reach into no other
// PT_LOAD's pages.  Linkers start the next segment on a new page, so this
// fits small tables; bfd also pads the file to that page.  Returns false
// when neither fits.
template <typename E>
bool place_behind_dynstr(const View<E> &v, ConvertPlan &plan, const Content &c,
                         const Occupied &named, uint64_t page, uint64_t seg_idx) {
  const uint64_t umax = typename E::Uint(~0ull);
  const TablePlan &t = plan.tables;
  const Phdr<E> &seg = v.phdrs[seg_idx];
  Offset bp = offset_of(seg) + uint64_t(seg.p_filesz);
  uint64_t seg_end = uint64_t(seg.p_vaddr) + uint64_t(seg.p_filesz);
  if (seg.p_memsz != seg.p_filesz || bp.v > v.img.size ||
      t.dynstr_old_off >= bp || t.dynstr_size > bp - t.dynstr_old_off ||
      seg_end > umax || seg_end < uint64_t(seg.p_vaddr))
    return false;
  uint64_t need = c.end(bp) - bp;
  if (need > umax - seg_end || named.meets(seg_end, seg_end + need)) return false;

  // The segment may also grow over the rest of a gap, which keeps the zero
  // bytes mapped as the linker would have; only when those pages are free.
  uint64_t gap = align_up(need, page);
  bool grow_by_gap = gap <= umax - seg_end && !named.meets(seg_end, seg_end + gap);
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    if (i == seg_idx || ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    PageRange other = pages_of(ph, page);
    if (other.meets({seg_end, seg_end + need})) return false;
    if (grow_by_gap && other.meets({uint64_t(seg.p_vaddr), seg_end + gap}))
      grow_by_gap = false;
  }

  plan.move.breakpoint = bp;
  plan.data.data_off = bp;
  // Without section headers nothing says what the file bytes behind the
  // segment hold that no segment maps: the gap is opened all the same.
  bool padding = !v.sectionless() && need <= next_in_file(v, bp, seg_idx) - bp;
  plan.move.gap = padding ? 0 : gap;
  uint64_t grow = grow_by_gap && !padding ? gap : need;
  GrownSegment g{seg_idx, uint64_t(seg.p_filesz) + grow, uint64_t(seg.p_memsz) + grow};
  if (padding)
    plan.placement = Padding{g};
  else
    plan.placement = InSegment{g};
  return true;
}

// The PT_LOAD whose memory ends highest: everything placed behind memory
// goes behind it.
template <typename E>
Fault highest_segment(const View<E> &v, uint64_t &idx, uint64_t &top) {
  const Phdr<E> *g = nullptr;
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    if (ph.p_type != PT_LOAD) continue;
    uint64_t end = uint64_t(ph.p_vaddr) + uint64_t(ph.p_memsz);
    if (!g || end > top) g = &ph, top = end, idx = i;
  }
  if (!g) return fault("no PT_LOAD segment");
  if (g->p_memsz < g->p_filesz)
    return fault("segment [%" PRIu64 "]: p_memsz 0x%" PRIx64
                 " is below p_filesz 0x%" PRIx64, idx,
                 uint64_t(g->p_memsz), uint64_t(g->p_filesz));
  uint64_t bss = uint64_t(g->p_memsz) - uint64_t(g->p_filesz);
  if (top < uint64_t(g->p_vaddr) || top > typename E::Uint(~0ull) || bss >= (1ull << 62))
    return fault("segment [%" PRIu64 "]: memory image 0x%" PRIx64
                 "+0x%" PRIx64 " cannot be extended", idx,
                 uint64_t(g->p_vaddr), uint64_t(g->p_memsz));
  return {};
}

Fault no_room(uint64_t phdr, uint64_t bytes) {
  return fault("segment [%" PRIu64 "]: no address space behind it for "
               "0x%" PRIx64 " bytes", phdr, bytes);
}

// The end of every PT_LOAD's file data, and the PT_LOAD that ends there: a
// new segment goes there, so that only bytes no segment loads follow it in
// the file.  A PT_LOAD without file data loads none: strip and objcopy lay
// the next segment out right behind the one before it.
template <typename E>
Offset end_of_loaded_data(const View<E> &v, uint64_t &idx) {
  uint64_t end = 0;
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    uint64_t e = uint64_t(ph.p_offset) + uint64_t(ph.p_filesz);
    if (ph.p_type == PT_LOAD && ph.p_filesz != 0 && e >= end) end = e, idx = i;
  }
  return Offset(end);
}

// Bytes behind the loaded data from which moving them by whole blocks pays.
constexpr uint64_t kCloneWorthwhile = 1 << 20;

// The bytes of the sections behind `bp`: what a copy of the tail copies
// (holes between them cost nothing).
template <typename E>
uint64_t section_bytes_behind(const View<E> &v, Offset bp) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    if (sh.sh_type != SHT_NOBITS && uint64_t(sh.sh_offset) >= bp.v) n += uint64_t(sh.sh_size);
  }
  return n;
}

// A gap opened at `bp` is a multiple of every alignment that what moves
// behind it keeps: its sections' and segments', and the section header
// table's word.
template <typename E>
uint64_t alignment_behind(const View<E> &v, Offset bp) {
  uint64_t a = sizeof(typename E::Uint);
  auto take = [&](uint64_t off, uint64_t align) {
    if (off >= bp.v && is_pow2(align) && align > a) a = align;
  };
  for (uint64_t i = 0; i < v.shdrs.size(); i++)
    if (v.shdrs[i].sh_type != SHT_NOBITS)
      take(v.shdrs[i].sh_offset, v.shdrs[i].sh_addralign);
  for (uint64_t i = 0; i < v.phdrs.size(); i++)
    if (v.phdrs[i].p_filesz != 0) take(v.phdrs[i].p_offset, v.phdrs[i].p_align);
  return a;
}

// A program: PT_INTERP and no DT_SONAME.  libc.so.6 has PT_INTERP too, to
// print its version when run, but is a library first of all, loaded
// through its PT_PHDR or PT_LOADs like any other.
template <typename E>
bool starts_as_program(const View<E> &v) {
  if (v.entry(DT_SONAME)) return false;
  for (uint64_t i = 0; i < v.phdrs.size(); i++)
    if (v.phdrs[i].p_type == PT_INTERP) return true;
  return false;
}

// How many program headers the new segment needs, and where the table is
// then: in place, in PT_NULL headers, or moved, with one PT_PHDR.
template <typename E>
Fault plan_program_headers(const View<E> &v, NewSegment &n, uint64_t entries) {
  uint64_t nulls = 0;
  bool has_phdr = false;
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    nulls += v.phdrs[i].p_type == PT_NULL;
    has_phdr |= v.phdrs[i].p_type == PT_PHDR;
  }
  n.moves_phdrs = nulls < entries;
  n.phnum = v.phdrs.size() + (n.moves_phdrs ? entries + !has_phdr : 0);
  n.phdr_bytes = n.moves_phdrs ? n.phnum * v.eh->e_phentsize : 0;
  // From PN_XNUM (0xffff) on the count would go into section 0's sh_info,
  // which loaders do not read: only a file that counts so already may.
  bool extended = v.eh->e_phnum == PN_XNUM;
  if ((n.phnum >= PN_XNUM && !extended) || n.phnum > UINT32_MAX)
    return fault("%" PRIu64 " program headers are more than e_phnum holds", n.phnum);
  // The count lives in a section 0 that the file counts among no sections
  // (its sh_size, the section count, is 0): nothing of it is written.
  if (n.moves_phdrs && extended && v.sectionless())
    return fault("e_phnum is PN_XNUM, but the file has no section headers to "
                 "keep a new program header count in");
  return {};
}

// How far a new segment may start above the end of memory to keep clear
// of the relocations' reach.
constexpr uint64_t kMaxLift = 64 << 20;

// NewSegment: see convert.h.  Its address lies past every segment's memory,
// on a page of its own for every page size the library allows, congruent
// to its offset, so the file needs no alignment padding.
template <typename E>
Fault place_new_segment(const View<E> &v, ConvertPlan &plan, Content c, const Occupied &named,
                        uint64_t page, uint64_t top, uint64_t highest) {
  const uint64_t umax = typename E::Uint(~0ull), word = sizeof(typename E::Uint);
  NewSegment n;
  n.align = page;
  n.dyn_size = c.dyn_size;
  if (Fault f = plan_program_headers(v, n, n.loads())) return f;
  c.phdr_bytes = n.phdr_bytes;
  Offset bp = end_of_loaded_data(v, n.follows);
  n.off = Offset(align_up(bp.v, n.moves_phdrs ? word : c.table->align));
  uint64_t floor = std::max(top, named.end);
  uint64_t base = align_up(floor, page);
  if (base < floor || base > umax) return no_room(highest, 0);
  // Above the relocations' reach it costs address space only, which a
  // loader reserves with the library: not beyond kMaxLift.
  uint64_t lifted = align_up(named.relocated + 1, page);
  if (lifted > base && lifted - base <= kMaxLift && lifted <= umax - kMaxLift) base = lifted;
  // A dynamic loader finds its own program headers at its load address
  // plus e_phoff (glibc's and musl's do), and so do qemu-user and kernels
  // before Linux 5.18 for the AT_PHDR of a program they start.  That sum
  // would have to lie past the bss, where strip would not keep the table.
  if (n.moves_phdrs && (finds_own_dynamic(v) || starts_as_program(v)))
    return fault("a program or dynamic loader has its program headers read at its "
                 "load address plus e_phoff: the table cannot move");
  n.vaddr = Addr(base + n.off.v % page);
  Offset end = c.end(n.off);
  n.size = c.table_end(n.off) - n.off;
  if (n.dyn_size) {
    n.dyn_off = end - n.dyn_size;
    n.dyn_vaddr = Addr(align_up(n.vaddr.v + n.size, page) + n.dyn_off.v % page);
  }
  uint64_t mem_end = n.dyn_size ? n.dyn_vaddr.v + n.dyn_size : n.vaddr.v + n.size;
  if (n.vaddr.v < base || n.vaddr.v > umax || end.v > umax || mem_end > umax ||
      mem_end < n.vaddr.v)
    return no_room(highest, end - n.off);
  plan.placement = n;
  plan.move.bss_keeps_offset = true;
  plan.move.breakpoint = bp;
  // A file system that clones (xfs, btrfs) shares whole blocks: a large
  // tail (debug data) moves by whole 4 KiB blocks, so that it is cloned
  // rather than copied, for at most 4 KiB more.
  uint64_t align = alignment_behind(v, bp);
  if (section_bytes_behind(v, bp) >= kCloneWorthwhile) align = std::max(align, kMinPage);
  plan.move.gap = align_up(end - bp, align);
  plan.data.seg_offset = n.off;
  plan.data.seg_vaddr = n.vaddr;
  plan.data.data_off = n.off;
  return {};
}

// Tail: the highest segment grows over its bss, which becomes file zeros,
// and on to the new data.
template <typename E>
Fault place_tail(const View<E> &v, ConvertPlan &plan, const Content &c, const Occupied &named,
                 uint64_t page, uint64_t idx, uint64_t top) {
  const uint64_t umax = typename E::Uint(~0ull);
  const Phdr<E> &g = v.phdrs[idx];
  uint64_t bss = uint64_t(g.p_memsz) - uint64_t(g.p_filesz);
  uint64_t p = page < 0x10000 ? page : 0x10000;
  uint64_t floor = std::max(top, named.end);
  uint64_t base = align_up(floor, p);
  Offset bp = offset_of(g) + uint64_t(g.p_filesz);
  if (base < floor || base > umax) return no_room(idx, 0);
  Offset data = bp + (base - (uint64_t(g.p_vaddr) + uint64_t(g.p_filesz)));
  uint64_t need = c.end(data) - bp;
  if (need > umax - (top - bss)) return no_room(idx, need);
  uint64_t size = (bp - offset_of(g)) + need;
  plan.placement = Tail{{idx, size, size}, bss, {}, bool(g.p_flags & PF_W)};
  plan.move.breakpoint = bp;
  plan.move.gap = align_up(need, page);
  plan.data.data_off = data;
  return {};
}

// NewSegment, else Tail: behind the memory image of every PT_LOAD.  The
// new data starts on a page of its own for every page size the library
// allows (capped at 64 KiB for Tail, the largest in use): a loader may treat
// the rest of the page that holds the old end of memory (_end) as its own.
// glibc's dynamic loader does, for its early allocations.
// A program or a dynamic loader whose program header table has no free
// entry gets no new segment (place_new_segment); grown, its last segment,
// which is writable in every linker's layout, holds the table with its own
// permissions.  That loads everywhere, and the result line says so.
template <typename E>
Fault place_behind_memory(const View<E> &v, ConvertPlan &plan, const Content &c,
                          const Occupied &named, uint64_t page) {
  uint64_t idx = 0, top = 0;
  if (Fault f = highest_segment(v, idx, top)) return f;
  Fault why = place_new_segment(v, plan, c, named, page, top, idx);
  if (!why) return {};
  if (Fault f = place_tail(v, plan, c, named, page, idx, top)) return f;
  std::get<Tail>(plan.placement).why = why.text;
  return {};
}

// What of the segment whose file data ends at the breakpoint keeps its
// place by address: its bss, which has no file data to move.
template <typename E>
Fault describe_bss(const View<E> &v, ConvertPlan &plan, uint64_t idx) {
  const Phdr<E> &g = v.phdrs[idx];
  Move &m = plan.move;
  m.has_bss = true;
  m.seg_offset = offset_of(g);
  m.seg_vaddr = address_of(g);
  m.bss_lo = address_of(g) + uint64_t(g.p_filesz);
  m.bss_hi = address_of(g) + uint64_t(g.p_memsz);
  if (m.breakpoint.v < sizeof(Ehdr<E>) || m.breakpoint.v > v.img.size)
    return fault("segment [%" PRIu64 "]: file data ends at 0x%" PRIx64
                 ", outside the file", idx, m.breakpoint.v);
  return {};
}

// Where the new data's parts go, and how long the result is without the
// keep-GNU section header.
template <typename E>
Fault place_new_data(const View<E> &v, ConvertPlan &plan, const Content &c,
                     uint64_t &size) {
  const uint64_t umax = typename E::Uint(~0ull);
  if (plan.move.gap > umax - v.img.size)
    return fault("the file cannot grow by 0x%" PRIx64 " bytes in ELF%s",
                 plan.move.gap, E::name);
  NewData &d = plan.data;
  d.end = c.end(d.data_off);
  size = v.img.size + plan.move.gap;
  if (d.end.v > size) size = d.end.v;
  if (size > umax)
    return fault("the file cannot grow to 0x%" PRIx64 " bytes in ELF%s", size, E::name);
  d.hash_off = c.table_at(d.data_off);
  return {};
}

// What the move would tear, what the grown segment would cover.
template <typename E>
Fault check_move(const View<E> &v, const ConvertPlan &plan) {
  if (Fault f = check_nothing_straddles(v, plan.move.breakpoint, grown_phdr(plan.placement)))
    return f;
  if (Fault f = check_bss_holds_no_file_data(v, plan.move, bss_segment(plan.placement)))
    return f;
  return check_written_apart(v, plan);
}

// The placement that fits and costs the file least: the padding, else a
// gap in .dynstr's segment or a new segment, whichever is smaller, else the
// last segment's tail.  A moved dynamic array must be writable, and what
// follows .dynstr is not: it takes a new segment.  .dynstr's segment is
// never writable in a linker's layout; where it is, the table goes apart.
template <typename E>
Fault place_table(const View<E> &v, ConvertPlan &plan, Content &c, const Occupied &named,
                  uint64_t page, uint64_t seg_idx) {
  bool moves_dynamic = plan.keep && plan.keep->moved;
  bool writable = v.phdrs[seg_idx].p_flags & PF_W;
  bool behind = !moves_dynamic && !writable &&
                place_behind_dynstr(v, plan, c, named, page, seg_idx);
  if (behind && std::holds_alternative<Padding>(plan.placement)) return {};
  ConvertPlan apart = plan;
  Fault f = place_behind_memory(v, apart, c, named, page);
  if (behind && (f || std::holds_alternative<Tail>(apart.placement) ||
                 apart.move.gap >= plan.move.gap))
    return {};
  if (f) return f;
  plan = apart;
  if (auto *n = std::get_if<NewSegment>(&plan.placement)) c.phdr_bytes = n->phdr_bytes;
  return {};
}

}  // namespace

// Plans the whole conversion on the unchanged input: the tables, then the
// placement, then the checks of what it would move.
template <typename E>
Fault plan_conversion(const View<E> &v, bool keep_gnu, ConvertPlan &plan) {
  plan = ConvertPlan{};
  uint64_t page;
  if (Fault f = largest_alignment(v, page)) return f;
  if (Fault f = plan_tables(v, plan.tables, page)) return f;
  if (!plan.tables.new_table()) {
    // Both tables: the SysV one is refilled where it is; nothing moves.
    plan.placement = InPlace{};
    plan.move.breakpoint = Offset(v.img.size);
    plan.layout = Layout::same(v.img.size);
    return check_written_apart(v, plan);
  }
  Content c{plan.tables.new_table()};
  if (keep_gnu) {
    plan.keep.emplace();
    if (Fault f = plan_keep_gnu(v, plan.tables, *plan.keep)) return f;
    if (plan.keep->moved) {
      c.dyn_size = plan.keep->moved->size(sizeof(Dyn<E>));
      c.dyn_align = sizeof(typename E::Uint);
    }
  }

  uint64_t seg_idx = segment_holding(v, plan.tables.dynstr_old_off);
  if (seg_idx == v.phdrs.size())
    return fixed_message("'.dynstr' section found in no _LOAD segment. ignore.\n");
  // The names stay where they are, read through DT_STRTAB: every one must
  // be in the segment's file data.
  const Phdr<E> &strseg = v.phdrs[seg_idx];
  uint64_t room = uint64_t(strseg.p_filesz) - (plan.tables.dynstr_old_off - offset_of(strseg));
  if (plan.tables.dynstr_size > room)
    return fault("section [%" PRIu64 "] '.dynstr' runs past the file data of segment [%" PRIu64
                 "]: a loader cannot read every name",
                 plan.tables.dynstr_idx, seg_idx);
  Occupied named;
  if (Fault f = named_ranges(v, named.ranges)) return f;
  for (const Named &n : named.ranges) named.end = std::max(named.end, n.end());
  named.relocated = relocated_end(v);
  if (Fault f = place_table(v, plan, c, named, page, seg_idx)) return f;
  if (const GrownSegment *g = grown_segment(plan.placement)) {
    plan.data.seg_offset = offset_of(v.phdrs[g->phdr]);
    plan.data.seg_vaddr = address_of(v.phdrs[g->phdr]);
  }
  if (Fault f = describe_bss(v, plan, bss_segment(plan.placement))) return f;
  uint64_t size = 0;
  if (Fault f = place_new_data(v, plan, c, size)) return f;
  if (Fault f = check_move(v, plan)) return f;
  if (plan.keep) {
    if (Fault f = place_keep_gnu(v, plan, size)) return f;
    if (!v.sectionless()) size = plan.keep->shoff.v + (v.shdrs.size() + 1) * v.eh->e_shentsize;
  }
  plan.layout = {v.img.size, plan.move.breakpoint.v, plan.move.gap, size};
  return {};
}

namespace {

// A program header of its own for each part of the new segment.
template <typename E>
Phdr<E> new_program_header(uint32_t type, uint32_t flags, Offset off, Addr addr,
                           uint64_t size, uint64_t align) {
  using U = typename E::Uint;
  Phdr<E> ph{};
  ph.p_type = type;
  ph.p_flags = flags;
  ph.p_offset = U(off.v);
  ph.p_vaddr = ph.p_paddr = U(addr.v);
  ph.p_filesz = ph.p_memsz = U(size);
  ph.p_align = U(align);
  return ph;
}

// The new PT_LOADs go behind the last one, since PT_LOADs are sorted by
// address, in the place of PT_NULL headers or else in the moved table,
// whose PT_PHDR precedes every PT_LOAD as the gABI asks.
template <typename E>
void add_new_segments(View<E> &r, const NewSegment &n) {
  using U = typename E::Uint;
  uint64_t last_load = 0;
  for (uint64_t i = 0; i < r.phdrs.size(); i++)
    if (r.phdrs[i].p_type == PT_LOAD) last_load = i;
  std::vector<Phdr<E>> list;
  if (n.moves_phdrs)
    list.push_back(new_program_header<E>(PT_PHDR, PF_R, n.off, n.vaddr, n.phdr_bytes,
                                         sizeof(U)));
  uint64_t nulls = n.moves_phdrs ? 0 : n.loads();
  for (uint64_t i = 0; i < r.phdrs.size(); i++) {
    const Phdr<E> &ph = r.phdrs[i];
    if (ph.p_type == PT_NULL && nulls) {
      nulls--;
    } else if (ph.p_type != PT_PHDR || !n.moves_phdrs) {
      list.push_back(ph);
    }
    if (i != last_load) continue;
    list.push_back(new_program_header<E>(PT_LOAD, PF_R, n.off, n.vaddr, n.size, n.align));
    if (n.dyn_size)
      list.push_back(new_program_header<E>(PT_LOAD, PF_R | PF_W, n.dyn_off, n.dyn_vaddr,
                                           n.dyn_size, n.align));
  }
  uint8_t *to = r.phdrs.base;
  uint64_t es = r.eh->e_phentsize;
  if (n.moves_phdrs) {
    to = r.img.data + n.off.v;
    r.eh->e_phoff = U(n.off.v);
    r.set_phnum(list.size());
  }
  // An entry may be longer than the record; the rest reads zero.
  for (uint64_t i = 0; i < list.size(); i++) {
    memset(to + i * es, 0, es);
    memcpy(to + i * es, &list[i], sizeof(Phdr<E>));
  }
  r.phdrs = {to, list.size(), es};
}

// A PT_LOAD without file data maps no byte of the file: its p_offset only
// keeps the congruence with p_vaddr that a loader asks, which any move but
// by a multiple of p_align would break (lld gives a segment of bss alone
// the offset where the file data before it ends).  It keeps its offset, and
// so does the bss that lies in it.
template <typename E>
bool keeps_offset(const Phdr<E> &ph) {
  return ph.p_type == PT_LOAD && ph.p_filesz == 0;
}
template <typename E>
bool keeps_offset(const View<E> &r, const Shdr<E> &sh) {
  if (sh.sh_type != SHT_NOBITS || !section_mapped(sh)) return false;
  for (uint64_t i = 0; i < r.phdrs.size(); i++) {
    const Phdr<E> &ph = r.phdrs[i];
    if (keeps_offset(ph) && sh.sh_addr >= ph.p_vaddr &&
        uint64_t(sh.sh_addr) - uint64_t(ph.p_vaddr) <= uint64_t(ph.p_memsz))
      return true;
  }
  return false;
}

// The headers of everything that moved: the ELF header's table offsets,
// each segment and section, and the new segment's headers.
template <typename E>
void move_headers(View<E> &r, const ConvertPlan &plan) {
  using U = typename E::Uint;
  const Move &m = plan.move;
  // e_entry is an address and stays.
  if (Offset(r.eh->e_phoff) >= m.breakpoint) r.eh->e_phoff += U(m.gap);
  if (Offset(r.eh->e_shoff) >= m.breakpoint) r.eh->e_shoff += U(m.gap);
  const GrownSegment *g = grown_segment(plan.placement);
  for (uint64_t i = 0; i < r.phdrs.size(); i++) {
    Phdr<E> &ph = r.phdrs[i];
    if (g && i == g->phdr) {
      ph.p_filesz = U(g->new_filesz);
      ph.p_memsz = U(g->new_memsz);
      continue;
    }
    if (keeps_offset(ph)) continue;
    ph.p_offset = U(m(offset_of(ph), address_of(ph), segment_follows_memory(ph)).v);
  }
  if (auto *n = std::get_if<NewSegment>(&plan.placement)) add_new_segments(r, *n);
  for (uint64_t i = 0; i < r.shdrs.size(); i++) {
    Shdr<E> &sh = r.shdrs[i];
    if (keeps_offset(r, sh)) continue;
    sh.sh_offset = U(m(offset_of(sh), address_of(sh), section_mapped(sh)).v);
  }
}

// File padding may hold anything: the new data's space is cleared first.
template <typename E>
void clear_new_space(View<E> &r, const ConvertPlan &plan) {
  const NewData &d = plan.data;
  memset(r.img.data + d.data_off.v, 0, d.end - d.data_off);
}

// Fills the new table, points the planned dynamic entry (DT_HASH, or else
// DT_GNU_HASH or DT_MIPS_XHASH, which is retagged) at it, and turns its
// section header (the GNU-style table's, or the kept table's new one), when
// the library has section headers, into the table's header.
template <typename E>
void write_new_table(View<E> &r, const ConvertPlan &plan, const NewTable &t) {
  using U = typename E::Uint;
  const NewData &d = plan.data;
  std::span<HashWord<E>> table{reinterpret_cast<HashWord<E> *>(r.img.data + d.hash_off.v),
                               size_t(t.size() / sizeof(HashWord<E>))};
  table[0] = t.nbucket;
  table[1] = t.nchain;
  rebuild_sysv_table<E>(r, table);

  Dyn<E> &e = r.dynamic[plan.hash_dyn()];
  e.d_val = U(d.addr_of(d.hash_off).v);
  e.d_tag = typename E::Sint(DT_HASH);
  if (r.sectionless()) return;

  Shdr<E> &sh = r.shdrs[plan.hash_idx()];
  if (t.rename_hash && !plan.keep)
    if (char *name = r.section_name(sh)) memcpy(name, ".hash", 6);
  sh.sh_type = SHT_HASH;
  sh.sh_offset = U(d.hash_off.v);
  sh.sh_addr = U(d.addr_of(d.hash_off).v);
  sh.sh_size = U(table.size_bytes());
  sh.sh_entsize = sizeof(HashWord<E>);
  // The header may be the GNU-style table's, and ld.bfd aligns
  // .MIPS.xhash to 1; the table is placed on its word's size at least.
  if (uint64_t(sh.sh_addralign) < sizeof(HashWord<E>)) sh.sh_addralign = sizeof(HashWord<E>);
  sh.sh_link = uint32_t(plan.tables.dynsym_idx);
}

// Its dynamic entry still points at the GNU-style table, so it stays a
// section that strip and objcopy keep; as SHT_NULL they would drop its
// bytes.
template <typename E>
void retire_gnu_section(View<E> &r, const ConvertPlan &plan) {
  const char *to = plan.keep ? plan.keep->retire_gnu : nullptr;
  if (!to || plan.tables.gnu_idx >= r.shdrs.size()) return;
  Shdr<E> &gnu = r.shdrs[plan.tables.gnu_idx];
  if (char *name = r.section_name(gnu)) memcpy(name, to, strlen(to) + 1);
  gnu.sh_type = SHT_PROGBITS;
}

// Section symbols in .symtab carry their section's address.
template <typename E>
void move_section_symbols(View<E> &r, const ConvertPlan &plan) {
  using U = typename E::Uint;
  const NewData &d = plan.data;
  uint64_t hash_idx = plan.hash_idx();
  for (uint64_t i = 0; i < r.shdrs.size(); i++) {
    const Shdr<E> &st = r.shdrs[i];
    if (st.sh_type != SHT_SYMTAB) continue;
    uint64_t n = uint64_t(st.sh_size) / sizeof(Sym<E>);
    Sym<E> *syms = at<Sym<E>>(r.img, st.sh_offset, n);
    for (uint64_t k = 0; syms && k < n; k++) {
      if (syms[k].type() == STT_SECTION && syms[k].st_shndx == hash_idx)
        syms[k].st_value = U(d.addr_of(d.hash_off).v);
    }
  }
}


// Why the table went where it did; how much the file grows is said once,
// on the result line.
void report_placement(Sink &sink, const ConvertPlan &plan) {
  if (auto *t = std::get_if<Tail>(&plan.placement))
    sink.progress("** No new segment can be made (%s): tables placed behind the last "
                  "segment%s.\n", t->why.c_str(), t->writable ? ", in writable memory" : "");
  else if (auto *n = std::get_if<NewSegment>(&plan.placement)) {
    sink.progress("** No room behind '.dynstr': tables placed in a new segment behind "
                  "the last one.\n");
    if (n->moves_phdrs)
      sink.progress("** No free program header: the program header table moves into "
                    "the new segment, %" PRIu64 " entries long.\n", n->phnum);
  }
}

}  // namespace

template <typename E>
void apply_conversion(View<E> &r, Sink &sink, const ConvertPlan &plan) {
  bool placed = !std::holds_alternative<InPlace>(plan.placement);
  if (placed) {
    clear_new_space(r, plan);
    move_headers(r, plan);
    if (plan.keep) apply_keep_gnu(r, sink, plan);
  }
  retire_gnu_section(r, plan);
  if (const NewTable *t = plan.tables.new_table()) {
    write_new_table(r, plan, *t);
  } else {
    const RefillTable &refill = std::get<RefillTable>(plan.tables.table);
    if (refill.prelinked) sink.warning("WARNING: Library is likely pre-linked.");
    rebuild_sysv_table<E>(r, sysv_words<E>(r.img, plan.layout.moved(refill.off.v)));
  }
  if (placed) move_section_symbols(r, plan);
  report_placement(sink, plan);
}

#define INSTANTIATE(E) \
  template Fault plan_conversion<E>(const View<E> &, bool, ConvertPlan &); \
  template void apply_conversion<E>(View<E> &, Sink &, const ConvertPlan &);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
