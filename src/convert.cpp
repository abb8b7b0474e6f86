// GNU-to-SysV conversion: gives a library that has a GNU hash table a System
// V one (.hash, DT_HASH).
//
// The new table and a copy of .dynstr, one byte longer, go where addresses
// and file bytes are free, tried in the order of Placement (tovrin.h).  When
// the file must open a gap, it opens at `breakpoint`, the end of one
// PT_LOAD's file data, and everything behind moves `gap` bytes on; no
// address changes.  `gap` is a multiple of every PT_LOAD's p_align, so every
// moved segment keeps p_offset == p_vaddr modulo its alignment, as loaders
// require.
//
// tovrin_compute_gap plans the whole edit on the unchanged file and refuses
// what it cannot do; the driver lays the result out as planned (the gap
// opened) and convert_gnu_to_sysv then writes the tables and headers and
// cannot fail.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "hash.h"
#include "keep_gnu.h"
#include "report.h"

namespace tovrin {
namespace {

bool is_pow2(uint64_t v) { return v && !(v & (v - 1)); }

// Pages [lo, hi) that a PT_LOAD maps, at page size `page`.
struct Range {
  uint64_t lo, hi;
  bool meets(Range o) const { return lo < o.hi && o.lo < hi; }
};

template <typename E>
Range pages_of(const Phdr<E> &ph, uint64_t page) {
  uint64_t lo = uint64_t(ph.p_vaddr) / page * page;
  uint64_t end = uint64_t(ph.p_vaddr) + uint64_t(ph.p_memsz);
  uint64_t hi = end < lo ? ~0ull : align_up(end, page);
  return {lo, hi < lo ? ~0ull : hi};
}

// The new file offset of a section or segment that starts at `off`.
// Whatever lies at or behind `breakpoint` moves with the gap, except what
// the grown segment maps by address (its bss, a zero-size section at its
// end, a PT_TLS there): that keeps the place the segment gives it.
bool in_grown_bss(const ConvertPlan &p, Offset off, Addr addr, bool mapped) {
  return off >= p.breakpoint && mapped && addr >= p.ext_lo && addr <= p.ext_hi;
}

Offset moved_offset(const ConvertPlan &p, Offset off, Addr addr, bool mapped) {
  if (off < p.breakpoint) return off;
  if (in_grown_bss(p, off, addr, mapped)) return p.grown_offset + (addr - p.grown_vaddr);
  return off + p.gap;
}

template <typename E>
bool section_mapped(const Shdr<E> &sh) {
  return uint64_t(sh.sh_flags) & SHF_ALLOC;
}

template <typename E>
bool segment_mapped(const Phdr<E> &ph) {
  return ph.p_type != PT_LOAD && ph.p_type != PT_PHDR;
}

// Nothing may straddle `breakpoint`: the move would tear it in two.
template <typename E>
Fault check_nothing_straddles(const View<E> &v, Offset bp, uint64_t grown) {
  auto straddles = [bp](uint64_t off, uint64_t len) {
    return off < bp.v && len > bp.v - off;
  };
  if (straddles(v.eh->e_phoff, uint64_t(v.eh->e_phnum) * v.eh->e_phentsize) ||
      straddles(v.eh->e_shoff, uint64_t(v.eh->e_shnum) * v.eh->e_shentsize))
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
Fault check_bss_holds_no_file_data(const View<E> &v, const ConvertPlan &p) {
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    if (i != p.grown_phdr && ph.p_filesz != 0 &&
        in_grown_bss(p, offset_of(ph), address_of(ph), segment_mapped(ph)))
      return fault("segment [%" PRIu64 "] at 0x%" PRIx64 " has file data but "
                   "lies in the bss of segment [%" PRIu64 "]",
                   i, uint64_t(ph.p_vaddr), p.grown_phdr);
  }
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    if (sh.sh_type != SHT_NOBITS && sh.sh_size != 0 &&
        in_grown_bss(p, offset_of(sh), address_of(sh), section_mapped(sh)))
      return fault("section [%" PRIu64 "] '%s' at 0x%" PRIx64 " has file data "
                   "but lies in the bss of segment [%" PRIu64 "]",
                   i, v.name_or_unknown(sh).c_str(), uint64_t(sh.sh_addr),
                   p.grown_phdr);
  }
  return {};
}

// The conversion writes the ELF header, both header tables, the dynamic
// array, section names, .symtab and an existing SysV table, and reads
// .dynsym and .dynstr in between; each must have bytes of its own.  Nothing
// straddles the breakpoint, so what is apart now stays apart after the move.
template <typename E>
Fault check_written_apart(const View<E> &v, const ConvertPlan &plan,
                          const Shdr<E> *hash) {
  const Ehdr<E> &eh = *v.eh;
  const Phdr<E> &dyn = v.dynamic_phdr();
  const Shdr<E> &dynsym = v.dynsym_shdr();
  bool names_written = (plan.rename_hash || plan.retire_gnu) &&
                       eh.e_shstrndx < v.shdrs.size();
  const Shdr<E> *names = names_written ? &v.shdrs[eh.e_shstrndx] : nullptr;
  std::vector<Region> r = {
      {"ELF header", 0, sizeof(Ehdr<E>)},
      {"program header table", eh.e_phoff, uint64_t(eh.e_phnum) * eh.e_phentsize},
      {"section header table", eh.e_shoff, uint64_t(eh.e_shnum) * eh.e_shentsize},
      {"dynamic array", dyn.p_offset, dyn.p_filesz},
      {".dynsym", dynsym.sh_offset, dynsym.sh_size},
      {".dynstr", plan.dynstr_old_off.v, plan.dynstr_size},
      {"SysV hash table", hash ? uint64_t(hash->sh_offset) : 0,
       hash ? sysv_words<E>(v.img, hash->sh_offset).size_bytes() : 0},
      {"section-name table", names ? uint64_t(names->sh_offset) : 0,
       names ? uint64_t(names->sh_size) : 0},
  };
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    if (sh.sh_type == SHT_SYMTAB) r.push_back({".symtab", sh.sh_offset, sh.sh_size});
  }
  return check_disjoint(r);
}

// What goes into the new space: the string table copy, one zero byte that
// ends it, then (for a GNU-only library) the table at its alignment, and
// last a dynamic array that moves there (keep_gnu.h).
struct Content {
  uint64_t strsz = 0, table_size = 0, table_align = 1;
  bool install = false;
  uint64_t dyn_size = 0, dyn_align = 1;
  Offset end(Offset off) const {
    Offset e = off + strsz + 1;
    if (install) e = Offset(align_up(e.v, table_align)) + table_size;
    return dyn_size ? Offset(align_up(e.v, dyn_align)) + dyn_size : e;
  }
};

// The tables the conversion reads and writes, and what becomes of each.
template <typename E>
Fault plan_tables(const View<E> &v, ConvertPlan &plan, Content &c,
                  const Shdr<E> *&hash, uint64_t page) {
  plan.dynsym_idx = v.dynsym_idx;
  plan.dynstr_idx = v.dynstr_idx;
  plan.dynstr_old_off = offset_of(v.dynstr_shdr());
  plan.dynstr_size = v.dynstr.size();
  c.strsz = plan.dynstr_size;

  const Dyn<E> *strtab = v.entry(DT_STRTAB), *strsz = v.entry(DT_STRSZ);
  if (!strtab) return fault("the dynamic array has no DT_STRTAB entry");
  if (!strsz) return fault("the dynamic array has no DT_STRSZ entry");
  plan.strtab_dyn = uint64_t(strtab - v.dynamic.data());
  plan.strsz_dyn = uint64_t(strsz - v.dynamic.data());
  if (Fault f = check_symtabs(v)) return f;

  hash = v.section_of_type(SHT_HASH);
  const Shdr<E> *gnu = elf_get_gnu_hash_section<E>(v.img);
  if (!hash && !gnu)
    return fixed_message(
        "tovrin: non-standard ELF layout detected. Cannot get any .hash section.\n");
  if (gnu) plan.gnu_idx = v.shdrs.index_of(*gnu);

  uint64_t nsyms = v.dynsym.size();
  if (hash) {
    // Both tables: the SysV one is rebuilt where it is.
    if (Fault f = check_sysv_table<E>(v.img, hash, nsyms)) return f;
    plan.hash_idx = v.shdrs.index_of(*hash);
    // DT_HASH is an address; prelink moves a library's addresses without
    // moving its bytes, so it no longer matches where the segment maps the
    // table.
    const Dyn<E> *d = v.entry(DT_HASH);
    plan.prelinked = (d ? uint64_t(d->d_val) : 0) !=
                     tovrin::address_of<E>(v.img, hash->sh_offset);
    plan.retire_gnu = gnu ? retired_name<E>(v.img, gnu) : nullptr;
    return {};
  }

  plan.install = c.install = true;
  plan.hash_idx = plan.gnu_idx;
  if (nsyms > (UINT32_MAX - 1) / 2)
    return fault("section [%" PRIu64 "] '.dynsym': %" PRIu64
                 " symbols are too many for a SysV hash table",
                 plan.dynsym_idx, nsyms);
  // Chains of one symbol on average keep a lookup as short as the GNU
  // table made it.
  plan.nchain = uint32_t(nsyms);
  plan.nbucket = uint32_t(2 * nsyms + 1);
  c.table_size = 4 * (2 + uint64_t(plan.nbucket) + plan.nchain);
  c.table_align = uint64_t(gnu->sh_addralign) < 4 ? 4 : uint64_t(gnu->sh_addralign);
  if (!is_pow2(c.table_align) || c.table_align > page)
    return fault("section [%" PRIu64 "] '%s': sh_addralign 0x%" PRIx64
                 " is not a power of two up to the page size",
                 plan.gnu_idx, v.name_or_unknown(*gnu).c_str(),
                 uint64_t(gnu->sh_addralign));
  const char *name = v.section_name(*gnu);
  if (!name)
    return fault("section [%" PRIu64 "]: its name does not end inside the "
                 "section-name table", plan.gnu_idx);
  plan.rename_hash = strcmp(name, ".hash") != 0;
  // ".hash" and its NUL are written over the old name.
  if (plan.rename_hash && strlen(name) < 5)
    return fault("section [%" PRIu64 "] '%s': name is too short to be "
                 "renamed '.hash'", plan.gnu_idx, escape_name(name).c_str());
  // The new table takes DT_HASH's entry, or else that of the GNU-style
  // table (DT_GNU_HASH, or DT_MIPS_XHASH on MIPS).
  const Dyn<E> *entry = v.entry(DT_HASH);
  if (!entry) entry = elf_get_gnu_hash_entry<E>(v.img);
  if (!entry) return fixed_message("Cannot register hashtable in _DYNAMIC segment.\n");
  plan.hash_dyn = uint64_t(entry - v.dynamic.data());
  return {};
}

// The largest PT_LOAD alignment, at least 4096: the largest page the library
// may be loaded with.  Every distance the file moves by is a multiple of it,
// so moved segments stay congruent to their addresses.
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
  take(v.eh->e_phoff, uint64_t(v.eh->e_phnum) * v.eh->e_phentsize);
  take(v.eh->e_shoff, uint64_t(v.eh->e_shnum) * v.eh->e_shentsize);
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

// Padding, else Segment: behind the file data of .dynstr's segment, when
// that segment has no bss and the addresses behind it reach into no other
// PT_LOAD's pages.  Linkers start the next segment on a new page, so this
// fits small tables; bfd also pads the file to that page.  Returns false
// when neither fits.
template <typename E>
bool plan_behind_dynstr(const View<E> &v, ConvertPlan &plan, const Content &c,
                        uint64_t page, uint64_t seg_idx) {
  const uint64_t umax = typename E::Uint(~0ull);
  const Phdr<E> &seg = v.phdrs[seg_idx];
  Offset bp = offset_of(seg) + uint64_t(seg.p_filesz);
  uint64_t seg_end = uint64_t(seg.p_vaddr) + uint64_t(seg.p_filesz);
  if (seg.p_memsz != seg.p_filesz || bp.v > v.img.size ||
      plan.dynstr_old_off >= bp || plan.dynstr_size > bp - plan.dynstr_old_off ||
      seg_end > umax || seg_end < uint64_t(seg.p_vaddr))
    return false;
  uint64_t need = c.end(bp) - bp;
  if (need > umax - seg_end) return false;

  // The segment may also grow over the rest of a gap, which keeps the zero
  // bytes mapped as the linker would have; only when those pages are free.
  uint64_t gap = align_up(need, page);
  bool grow_by_gap = gap <= umax - seg_end;
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    if (i == seg_idx || ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    Range other = pages_of(ph, page);
    if (other.meets({seg_end, seg_end + need})) return false;
    if (grow_by_gap && other.meets({uint64_t(seg.p_vaddr), seg_end + gap}))
      grow_by_gap = false;
  }

  plan.grown_phdr = seg_idx;
  plan.breakpoint = bp;
  plan.dynstr_off = bp;
  if (need <= next_in_file(v, bp, seg_idx) - bp) {
    plan.placement = Placement::Padding;
    plan.gap = 0;
    grow_by_gap = false;
  } else {
    plan.placement = Placement::Segment;
    plan.gap = gap;
  }
  uint64_t grow = grow_by_gap ? gap : need;
  plan.new_filesz = uint64_t(seg.p_filesz) + grow;
  plan.new_memsz = uint64_t(seg.p_memsz) + grow;
  return true;
}

// NewSegment or Tail: behind the memory image of every PT_LOAD.  The new
// data starts on a page of its own for every page size the library allows
// (capped at 64 KiB, the largest in use): a loader may treat the rest of the
// page that holds the old end of memory (_end) as its own.  glibc's
// dynamic loader does, for its early allocations.
template <typename E>
Fault plan_behind_memory(const View<E> &v, ConvertPlan &plan, const Content &c,
                         uint64_t page) {
  const uint64_t umax = typename E::Uint(~0ull);
  const Phdr<E> *g = nullptr;
  uint64_t top = 0, last_load = 0, slot = ~0ull;
  for (uint64_t i = 0; i < v.phdrs.size(); i++) {
    const Phdr<E> &ph = v.phdrs[i];
    if (ph.p_type == PT_NULL && slot == ~0ull) slot = i;
    if (ph.p_type != PT_LOAD) continue;
    last_load = i;
    uint64_t end = uint64_t(ph.p_vaddr) + uint64_t(ph.p_memsz);
    if (!g || end > top) g = &ph, top = end, plan.grown_phdr = i;
  }
  if (!g) return fault("no PT_LOAD segment");
  if (g->p_memsz < g->p_filesz)
    return fault("segment [%" PRIu64 "]: p_memsz 0x%" PRIx64
                 " is below p_filesz 0x%" PRIx64, plan.grown_phdr,
                 uint64_t(g->p_memsz), uint64_t(g->p_filesz));
  uint64_t bss = uint64_t(g->p_memsz) - uint64_t(g->p_filesz);
  if (top < uint64_t(g->p_vaddr) || top > umax || bss >= (1ull << 62))
    return fault("segment [%" PRIu64 "]: memory image 0x%" PRIx64
                 "+0x%" PRIx64 " cannot be extended", plan.grown_phdr,
                 uint64_t(g->p_vaddr), uint64_t(g->p_memsz));
  auto no_room = [&](uint64_t bytes) {
    return fault("segment [%" PRIu64 "]: no address space behind it for "
                 "0x%" PRIx64 " bytes", plan.grown_phdr, bytes);
  };

  if (slot != ~0ull) {
    // Appended to the file at an offset congruent to its address.
    Offset off(align_up(v.img.size, c.table_align));
    uint64_t len = c.end(off) - off;
    uint64_t base = align_up(top, page);
    if (base < top || base > umax || off.v % page > umax - base ||
        len > umax - base - off.v % page || c.end(off).v > umax)
      return no_room(len);
    plan.placement = Placement::NewSegment;
    plan.null_slot = slot;
    plan.grown_phdr = slot < last_load ? last_load : slot;
    plan.breakpoint = Offset(v.img.size);
    plan.gap = 0;
    plan.grown_offset = off;
    plan.grown_vaddr = Addr(base + off.v % page);
    plan.new_filesz = plan.new_memsz = len;
    plan.new_align = page;
    plan.dynstr_off = off;
    return {};
  }

  uint64_t p = page < 0x10000 ? page : 0x10000;
  uint64_t base = align_up(top, p);
  Offset bp = offset_of(*g) + uint64_t(g->p_filesz);
  if (base < top || base > umax) return no_room(0);
  plan.placement = Placement::Tail;
  plan.breakpoint = bp;
  plan.bss_written = bss;
  plan.dynstr_off = bp + (base - (uint64_t(g->p_vaddr) + uint64_t(g->p_filesz)));
  uint64_t need = c.end(plan.dynstr_off) - bp;
  if (need > umax - (top - bss)) return no_room(need);
  plan.gap = align_up(need, page);
  plan.new_filesz = plan.new_memsz = (bp - offset_of(*g)) + need;
  plan.grown_offset = offset_of(*g);
  plan.grown_vaddr = address_of(*g);
  return {};
}

// Where the placement left the plan's addresses and the last checks: what
// the move would tear, what the grown segment would cover.
template <typename E>
Fault finish_plan(const View<E> &v, ConvertPlan &plan, const Content &c,
                  const Shdr<E> *hash) {
  const uint64_t umax = typename E::Uint(~0ull);
  const Offset bp = plan.breakpoint;
  if (plan.placement != Placement::NewSegment) {
    const Phdr<E> &g = v.phdrs[plan.grown_phdr];
    plan.grown_offset = offset_of(g);
    plan.grown_vaddr = address_of(g);
    plan.ext_lo = address_of(g) + uint64_t(g.p_filesz);
    plan.ext_hi = address_of(g) + uint64_t(g.p_memsz);
    if (bp.v < sizeof(Ehdr<E>) || bp.v > v.img.size)
      return fault("segment [%" PRIu64 "]: file data ends at 0x%" PRIx64
                   ", outside the file", plan.grown_phdr, bp.v);
  }
  plan.old_size = v.img.size;
  if (plan.gap > umax - v.img.size)
    return fault("the file cannot grow by 0x%" PRIx64 " bytes in ELF%s",
                 plan.gap, E::name);
  plan.content_end = c.end(plan.dynstr_off);
  plan.new_size = v.img.size + plan.gap;
  if (plan.content_end.v > plan.new_size) plan.new_size = plan.content_end.v;
  if (plan.new_size > umax)
    return fault("the file cannot grow to 0x%" PRIx64 " bytes in ELF%s",
                 plan.new_size, E::name);
  // Inside the grown or new segment, offset and address keep one distance.
  plan.dynstr_addr = plan.grown_vaddr + (plan.dynstr_off - plan.grown_offset);
  if (plan.install) {
    plan.hash_off = Offset(align_up((plan.dynstr_off + plan.dynstr_size + 1).v, c.table_align));
    plan.hash_addr = plan.grown_vaddr + (plan.hash_off - plan.grown_offset);
  }

  if (Fault f = check_nothing_straddles(v, bp, plan.grown_phdr)) return f;
  if (plan.placement != Placement::NewSegment) {
    if (Fault f = check_bss_holds_no_file_data(v, plan)) return f;
  }
  // An existing table keeps its bytes whatever its sh_size says: it must lie
  // wholly on one side of the breakpoint and move with the gap.
  if (hash) {
    Offset off = offset_of(*hash);
    uint64_t len = sysv_words<E>(v.img, off.v).size_bytes();
    if ((off < bp && len > bp - off) ||
        (off >= bp && moved_offset(plan, off, address_of(*hash),
                                   section_mapped(*hash)) != off + plan.gap))
      return fault("section [%" PRIu64 "] '%s': SysV hash table at 0x%" PRIx64
                   " (0x%" PRIx64 " bytes) cannot move with the file",
                   plan.hash_idx, v.name_or_unknown(*hash).c_str(), off.v, len);
  }
  return check_written_apart(v, plan, hash);
}

}  // namespace

// Plans the whole conversion on the unchanged image: the tables, then the
// first placement that fits, then the checks of what it would move.
template <typename E>
Fault tovrin_compute_gap(Image img, ConvertPlan &plan, bool keep_gnu) {
  progress("** Find GNU style hash, convert to SysV.\n");
  plan = ConvertPlan{};
  View<E> v;
  if (Fault f = make_view<E>(img, v)) return f;
  Content c;
  const Shdr<E> *hash = nullptr;
  uint64_t page;
  if (Fault f = largest_alignment(v, page)) return f;
  if (Fault f = plan_tables(v, plan, c, hash, page)) return f;
  if (keep_gnu) {
    if (Fault f = plan_keep_gnu(v, plan, c.dyn_size)) return f;
    c.dyn_align = sizeof(typename E::Uint);
  }

  uint64_t seg_idx = segment_holding(v, plan.dynstr_old_off);
  if (seg_idx == v.phdrs.size())
    return fixed_message("'.dynstr' section found in no _LOAD segment. ignore.\n");

  // A moved dynamic array must be writable; what follows .dynstr is not.
  if (plan.move_dynamic || !plan_behind_dynstr(v, plan, c, page, seg_idx)) {
    if (Fault f = plan_behind_memory(v, plan, c, page)) return f;
  }
  if (Fault f = finish_plan(v, plan, c, hash)) return f;
  return finish_keep_gnu(v, plan);
}

namespace {

// Fills the new table, turns the GNU-style table's section header into its
// header, and points the planned dynamic entry (DT_HASH, or else
// DT_GNU_HASH or DT_MIPS_XHASH, which is retagged) at it.
template <typename E>
void tovrin_create_hashtable_sysv(const View<E> &v, const ConvertPlan &plan) {
  using U = typename E::Uint;
  // The header words first: sysv_words sizes the table by them.
  U32<E> *words = at<U32<E>>(v.img, plan.hash_off.v, 2);
  if (!words) return;
  words[0] = plan.nbucket;
  words[1] = plan.nchain;
  std::span<U32<E>> table = sysv_words<E>(v.img, plan.hash_off.v);
  tovrin_rebuild_hashtable_sysv<E>(v, table);

  Shdr<E> &sh = v.shdrs[plan.hash_idx];
  if (plan.rename_hash)
    if (const char *name = v.section_name(sh)) memcpy(const_cast<char *>(name), ".hash", 6);
  sh.sh_type = SHT_HASH;
  sh.sh_offset = U(plan.hash_off.v);
  sh.sh_addr = U(plan.hash_addr.v);
  sh.sh_size = U(table.size_bytes());
  sh.sh_entsize = 4;
  // The header may be the GNU-style table's, and ld.bfd aligns
  // .MIPS.xhash to 1; the table is of 4-byte words, placed on 4 at least.
  if (uint64_t(sh.sh_addralign) < 4) sh.sh_addralign = 4;
  sh.sh_link = uint32_t(plan.dynsym_idx);

  Dyn<E> &d = v.dynamic[plan.hash_dyn];
  d.d_val = U(plan.hash_addr.v);
  d.d_tag = typename E::Sint(DT_HASH);
}

}  // namespace

template <typename E>
Fault convert_gnu_to_sysv(Image img, const ConvertPlan &plan) {
  if (img.size != plan.new_size)
    return fault("the file is not the one the conversion was planned for");
  using U = typename E::Uint;
  const Offset bp = plan.breakpoint;
  const uint64_t gap = plan.gap;

  // e_entry is an address and stays.
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh) return fault("the file is not the one the conversion was planned for");
  if (Offset(eh->e_phoff) >= bp) eh->e_phoff += U(gap);
  if (Offset(eh->e_shoff) >= bp) eh->e_shoff += U(gap);
  View<E> t;  // the header tables at their new places
  if (Fault f = view_tables<E>(img, t)) return f;

  for (uint64_t i = 0; i < t.phdrs.size(); i++) {
    Phdr<E> &ph = t.phdrs[i];
    if (i == plan.grown_phdr && plan.placement != Placement::NewSegment) {
      ph.p_filesz = U(plan.new_filesz);
      ph.p_memsz = U(plan.new_memsz);
      continue;
    }
    ph.p_offset = U(moved_offset(plan, offset_of(ph), address_of(ph), segment_mapped(ph)).v);
  }
  if (plan.placement == Placement::NewSegment) {
    // PT_LOADs are sorted by address, so the new one, highest of all, takes
    // the place behind the last; the headers between move up into the slot.
    for (uint64_t i = plan.null_slot; i < plan.grown_phdr; i++)
      t.phdrs[i] = t.phdrs[i + 1];
    Phdr<E> &ph = t.phdrs[plan.grown_phdr];
    ph = Phdr<E>{};
    ph.p_type = PT_LOAD;
    ph.p_flags = plan.move_dynamic ? PF_R | PF_W : PF_R;
    ph.p_offset = U(plan.grown_offset.v);
    ph.p_vaddr = ph.p_paddr = U(plan.grown_vaddr.v);
    ph.p_filesz = U(plan.new_filesz);
    ph.p_memsz = U(plan.new_memsz);
    ph.p_align = U(plan.new_align);
  }
  for (uint64_t i = 0; i < t.shdrs.size(); i++) {
    Shdr<E> &sh = t.shdrs[i];
    sh.sh_offset = U(moved_offset(plan, offset_of(sh), address_of(sh), section_mapped(sh)).v);
  }

  // The string table copy, with one more zero byte.  File padding may hold
  // anything; the space is cleared first.
  uint8_t *space = at<uint8_t>(img, plan.dynstr_off.v, plan.content_end - plan.dynstr_off);
  Offset src = plan.dynstr_old_off >= bp ? plan.dynstr_old_off + gap : plan.dynstr_old_off;
  const uint8_t *old = at<uint8_t>(img, src.v, plan.dynstr_size);
  if (!space || !old || plan.dynstr_idx >= t.shdrs.size())
    return fault("the file is not the one the conversion was planned for");
  memset(space, 0, plan.content_end - plan.dynstr_off);
  memcpy(space, old, plan.dynstr_size);
  Shdr<E> &dynstr = t.shdrs[plan.dynstr_idx];
  dynstr.sh_offset = U(plan.dynstr_off.v);
  dynstr.sh_addr = U(plan.dynstr_addr.v);
  dynstr.sh_size = U(plan.dynstr_size + 1);

  if (plan.keep_gnu) {
    if (Fault f = apply_keep_gnu<E>(img, plan)) return f;
  }

  // Every header is where the plan put it: the rest goes through the view.
  View<E> v;
  if (Fault f = make_view<E>(img, v)) return f;
  if (plan.strtab_dyn >= v.dyn_used || plan.strsz_dyn >= v.dyn_used ||
      plan.hash_dyn >= v.dyn_used || plan.hash_idx >= v.shdrs.size())
    return fault("the file is not the one the conversion was planned for");
  v.dynamic[plan.strtab_dyn].d_val = U(plan.dynstr_addr.v);
  v.dynamic[plan.strsz_dyn].d_val = U(plan.dynstr_size + 1);

  if (plan.retire_gnu && plan.gnu_idx < v.shdrs.size()) {
    Shdr<E> &gnu = v.shdrs[plan.gnu_idx];
    // Its dynamic entry still points at this table, so it stays a section
    // that strip and objcopy keep; as SHT_NULL they would drop its bytes.
    const char *to = plan.retire_gnu, *name = v.section_name(gnu);
    if (name) memcpy(const_cast<char *>(name), to, strlen(to) + 1);
    gnu.sh_type = SHT_PROGBITS;
  }
  if (plan.install) {
    tovrin_create_hashtable_sysv(v, plan);
  } else {
    if (plan.prelinked)
      hold_warning("tovrin: WARNING: Library is likely pre-linked.");
    tovrin_rebuild_hashtable_sysv<E>(v, sysv_words<E>(img, v.shdrs[plan.hash_idx].sh_offset));
  }

  // Section symbols in .symtab carry their section's address.
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &st = v.shdrs[i];
    if (st.sh_type != SHT_SYMTAB) continue;
    uint64_t n = uint64_t(st.sh_size) / sizeof(Sym<E>);
    Sym<E> *syms = at<Sym<E>>(img, st.sh_offset, n);
    for (uint64_t k = 0; syms && k < n; k++) {
      if (syms[k].type() != STT_SECTION) continue;
      if (syms[k].st_shndx == plan.dynstr_idx)
        syms[k].st_value = U(plan.dynstr_addr.v);
      else if (plan.install && syms[k].st_shndx == plan.hash_idx)
        syms[k].st_value = U(plan.hash_addr.v);
    }
  }

  uint64_t grew = plan.new_size - plan.old_size;
  if (plan.placement == Placement::Tail)
    progress("** No room behind '.dynstr': tables placed behind the last segment; "
           "the file grows by %" PRIu64 " bytes, %" PRIu64 " of them its bss.\n",
           grew, plan.bss_written);
  else if (plan.placement == Placement::NewSegment)
    progress("** No room behind '.dynstr': tables placed in a new segment behind "
           "the last one; the file grows by %" PRIu64 " bytes.\n", grew);
  return {};
}

template Fault tovrin_compute_gap<Elf64>(Image, ConvertPlan &, bool);
template Fault tovrin_compute_gap<Elf32>(Image, ConvertPlan &, bool);
template Fault convert_gnu_to_sysv<Elf64>(Image, const ConvertPlan &);
template Fault convert_gnu_to_sysv<Elf32>(Image, const ConvertPlan &);

}  // namespace tovrin
