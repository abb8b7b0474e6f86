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

namespace tovrin {
namespace {

constexpr uint64_t kMinPage = 4096;

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
bool is_pow2(uint64_t v) { return v && !(v & (v - 1)); }

// Pages [lo, hi) that a PT_LOAD maps, at page size `page`.
struct Range {
  uint64_t lo, hi;
  bool meets(Range o) const { return lo < o.hi && o.lo < hi; }
};

template <typename E>
Range pages_of(const Phdr<E> *ph, uint64_t page) {
  uint64_t lo = uint64_t(ph->p_vaddr) / page * page;
  uint64_t end = uint64_t(ph->p_vaddr) + uint64_t(ph->p_memsz);
  uint64_t hi = end < lo ? ~0ull : align_up(end, page);
  return {lo, hi < lo ? ~0ull : hi};
}

// The new file offset of a section or segment that starts at `off`.
// Whatever lies at or behind `breakpoint` moves with the gap, except what
// the grown segment maps by address (its bss, a zero-size section at its
// end, a PT_TLS there): that keeps the place the segment gives it.
uint64_t moved_offset(const ConvertPlan &p, uint64_t off, uint64_t addr,
                      bool mapped) {
  if (off < p.breakpoint) return off;
  if (mapped && addr >= p.ext_lo && addr <= p.ext_hi)
    return p.grown_offset + (addr - p.grown_vaddr);
  return off + p.gap;
}

template <typename E>
bool section_mapped(const Shdr<E> *sh) {
  return uint64_t(sh->sh_flags) & SHF_ALLOC;
}

template <typename E>
bool segment_mapped(const Phdr<E> *ph) {
  return ph->p_type != PT_LOAD && ph->p_type != PT_PHDR;
}

// Nothing may straddle `breakpoint`: the move would tear it in two.
template <typename E>
Fault check_nothing_straddles(Image img, uint64_t bp, uint64_t grown) {
  Ehdr<E> *eh = ehdr<E>(img);
  auto straddles = [bp](uint64_t off, uint64_t len) {
    return off < bp && len > bp - off;
  };
  if (straddles(eh->e_phoff, uint64_t(eh->e_phnum) * eh->e_phentsize) ||
      straddles(eh->e_shoff, uint64_t(eh->e_shnum) * eh->e_shentsize))
    return fault("a header table spans offset 0x%" PRIx64
                 " where the file must open", bp);
  for (uint64_t i = 0; i < shnum<E>(img); i++) {
    Shdr<E> *sh = elf_get_shdr<E>(img, i);
    if (sh->sh_type != SHT_NOBITS && straddles(sh->sh_offset, sh->sh_size))
      return fault("section [%" PRIu64 "] '%s' (offset 0x%" PRIx64
                   " size 0x%" PRIx64 ") spans offset 0x%" PRIx64
                   " where the file must open",
                   i, name_or_unknown<E>(img, sh).c_str(), uint64_t(sh->sh_offset),
                   uint64_t(sh->sh_size), bp);
  }
  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = elf_get_phdr<E>(img, i);
    if (i != grown && straddles(ph->p_offset, ph->p_filesz))
      return fault("segment [%" PRIu64 "] (offset 0x%" PRIx64
                   " filesz 0x%" PRIx64 ") spans offset 0x%" PRIx64
                   " where the file must open",
                   i, uint64_t(ph->p_offset), uint64_t(ph->p_filesz), bp);
  }
  return {};
}

// Every .symtab is walked afterwards to move STT_SECTION symbols.
template <typename E>
Fault check_symtabs(Image img) {
  for (uint64_t i = 0; i < shnum<E>(img); i++) {
    Shdr<E> *sh = elf_get_shdr<E>(img, i);
    if (sh->sh_type != SHT_SYMTAB) continue;
    if (uint64_t(sh->sh_entsize) != sizeof(Sym<E>) ||
        uint64_t(sh->sh_size) % sizeof(Sym<E>) ||
        !at<uint8_t>(img, sh->sh_offset, sh->sh_size))
      return fault("section [%" PRIu64 "] '%s': symbol table of size 0x%" PRIx64
                   " and entry size %" PRIu64 " at 0x%" PRIx64 " is unsound",
                   i, name_or_unknown<E>(img, sh).c_str(), uint64_t(sh->sh_size),
                   uint64_t(sh->sh_entsize), uint64_t(sh->sh_offset));
  }
  return {};
}

// What lies in the grown segment's bss keeps its place by address, so it
// must be something without file data; a segment or section with file data
// there (a damaged p_memsz) would be torn from its bytes.
template <typename E>
Fault check_bss_holds_no_file_data(Image img, const ConvertPlan &p) {
  auto in_bss = [&p](uint64_t off, uint64_t addr, bool mapped) {
    return off >= p.breakpoint && mapped && addr >= p.ext_lo && addr <= p.ext_hi;
  };
  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = elf_get_phdr<E>(img, i);
    if (i != p.grown_phdr && ph->p_filesz != 0 &&
        in_bss(ph->p_offset, ph->p_vaddr, segment_mapped<E>(ph)))
      return fault("segment [%" PRIu64 "] at 0x%" PRIx64 " has file data but "
                   "lies in the bss of segment [%" PRIu64 "]",
                   i, uint64_t(ph->p_vaddr), p.grown_phdr);
  }
  for (uint64_t i = 0; i < shnum<E>(img); i++) {
    Shdr<E> *sh = elf_get_shdr<E>(img, i);
    if (sh->sh_type != SHT_NOBITS && sh->sh_size != 0 &&
        in_bss(sh->sh_offset, sh->sh_addr, section_mapped<E>(sh)))
      return fault("section [%" PRIu64 "] '%s' at 0x%" PRIx64 " has file data "
                   "but lies in the bss of segment [%" PRIu64 "]",
                   i, name_or_unknown<E>(img, sh).c_str(), uint64_t(sh->sh_addr),
                   p.grown_phdr);
  }
  return {};
}

// The conversion writes the ELF header, both header tables, the dynamic
// array, section names, .symtab and an existing SysV table, and reads
// .dynsym and .dynstr in between; each must have bytes of its own.  Nothing
// straddles the breakpoint, so what is apart now stays apart after the move.
template <typename E>
Fault check_written_apart(Image img, const ConvertPlan &plan,
                          const Shdr<E> *hash) {
  Ehdr<E> *eh = ehdr<E>(img);
  Phdr<E> *dyn = first_phdr_of_type<E>(img, PT_DYNAMIC);
  Shdr<E> *dynsym = elf_get_shdr<E>(img, plan.dynsym_idx);
  Shdr<E> *names = elf_get_shdr<E>(img, eh->e_shstrndx);
  bool names_written = plan.install ? plan.rename_hash : plan.retire_gnu;
  std::vector<Region> r = {
      {"ELF header", 0, sizeof(Ehdr<E>)},
      {"program header table", eh->e_phoff, uint64_t(eh->e_phnum) * eh->e_phentsize},
      {"section header table", eh->e_shoff, uint64_t(eh->e_shnum) * eh->e_shentsize},
      {"dynamic array", dyn->p_offset, dyn->p_filesz},
      {".dynsym", dynsym->sh_offset, dynsym->sh_size},
      {".dynstr", plan.dynstr_old_off, plan.dynstr_size},
      {"SysV hash table", hash ? uint64_t(hash->sh_offset) : 0,
       hash ? sysv_table_size<E>(img, hash) : 0},
      {"section-name table", names_written ? uint64_t(names->sh_offset) : 0,
       names_written ? uint64_t(names->sh_size) : 0},
  };
  for (uint64_t i = 0; i < shnum<E>(img); i++) {
    Shdr<E> *sh = elf_get_shdr<E>(img, i);
    if (sh->sh_type == SHT_SYMTAB) r.push_back({".symtab", sh->sh_offset, sh->sh_size});
  }
  return check_disjoint(r);
}

}  // namespace

namespace {

// What goes into the new space: the string table copy, one zero byte that
// ends it, then (for a GNU-only library) the table at its alignment.
struct Content {
  uint64_t strsz = 0, table_size = 0, table_align = 1;
  bool install = false;
  uint64_t end(uint64_t off) const {
    uint64_t e = off + strsz + 1;
    return install ? align_up(e, table_align) + table_size : e;
  }
};

// The tables the conversion reads and writes, and what becomes of each.
template <typename E>
Fault plan_tables(Image img, ConvertPlan &plan, Content &c, Shdr<E> *&hash,
                  uint64_t page) {
  Shdr<E> *dynsym, *dynstr;
  if (Fault f = check_dynsym<E>(img, dynsym, dynstr)) return f;
  plan.dynsym_idx = shndx<E>(img, dynsym);
  plan.dynstr_idx = dynsym->sh_link;
  plan.dynstr_old_off = dynstr->sh_offset;
  plan.dynstr_size = dynstr->sh_size;
  c.strsz = plan.dynstr_size;

  if (Fault f = check_dynamic<E>(img)) return f;
  if (!elf_get_dynamic_entry<E>(img, DT_STRTAB))
    return fault("the dynamic array has no DT_STRTAB entry");
  if (!elf_get_dynamic_entry<E>(img, DT_STRSZ))
    return fault("the dynamic array has no DT_STRSZ entry");
  if (Fault f = check_symtabs<E>(img)) return f;

  hash = elf_get_section_bytype<E>(img, SHT_HASH);
  Shdr<E> *gnu = elf_get_gnu_hash_section<E>(img);
  if (!hash && !gnu)
    return fixed_message(
        "tovrin: non-standard ELF layout detected. Cannot get any .hash section.\n");
  if (gnu) plan.gnu_idx = shndx<E>(img, gnu);

  uint64_t nsyms = symbol_count<E>(dynsym);
  if (hash) {
    // Both tables: the SysV one is rebuilt where it is.
    if (Fault f = check_sysv_table<E>(img, hash, nsyms)) return f;
    plan.hash_idx = shndx<E>(img, hash);
    // DT_HASH is an address; prelink moves a library's addresses without
    // moving its bytes, so it no longer matches where the segment maps the
    // table.
    Dyn<E> *d = elf_get_dynamic_entry<E>(img, DT_HASH);
    plan.prelinked = (d ? uint64_t(d->d_val) : 0) !=
                     address_of<E>(img, hash->sh_offset);
    plan.retire_gnu = gnu && retired_name<E>(img, gnu);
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
                 plan.gnu_idx, name_or_unknown<E>(img, gnu).c_str(),
                 uint64_t(gnu->sh_addralign));
  const char *name = elf_get_section_name<E>(img, gnu);
  if (!name)
    return fault("section [%" PRIu64 "]: its name does not end inside the "
                 "section-name table", plan.gnu_idx);
  plan.rename_hash = strcmp(name, ".hash") != 0;
  // ".hash" and its NUL are written over the old name.
  if (plan.rename_hash && strlen(name) < 5)
    return fault("section [%" PRIu64 "] '%s': name is too short to be "
                 "renamed '.hash'", plan.gnu_idx, escape_name(name).c_str());
  if (!elf_get_dynamic_entry<E>(img, DT_HASH) && !elf_get_gnu_hash_entry<E>(img))
    return fixed_message("Cannot register hashtable in _DYNAMIC segment.\n");
  return {};
}

// The largest PT_LOAD alignment, at least 4096: the largest page the library
// may be loaded with.  Every distance the file moves by is a multiple of it,
// so moved segments stay congruent to their addresses.
template <typename E>
Fault largest_alignment(Image img, uint64_t &page) {
  page = kMinPage;
  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = elf_get_phdr<E>(img, i);
    if (ph->p_type != PT_LOAD) continue;
    uint64_t a = ph->p_align <= 1 ? kMinPage : uint64_t(ph->p_align);
    if (!is_pow2(a) || a > (1ull << 31))
      return fault("segment [%" PRIu64 "]: p_align 0x%" PRIx64
                   " is not a power of two below 2^32",
                   i, uint64_t(ph->p_align));
    if (a > page) page = a;
  }
  return {};
}

// The file offset of the first thing at or behind `off`: a section or
// segment with file data, a header table, or the end of the file.
template <typename E>
uint64_t next_in_file(Image img, uint64_t off, uint64_t except_phdr) {
  uint64_t next = img.size;
  auto take = [&](uint64_t o, uint64_t len) {
    if (len && o >= off && o < next) next = o;
  };
  Ehdr<E> *eh = ehdr<E>(img);
  take(eh->e_phoff, uint64_t(eh->e_phnum) * eh->e_phentsize);
  take(eh->e_shoff, uint64_t(eh->e_shnum) * eh->e_shentsize);
  for (uint64_t i = 0; i < shnum<E>(img); i++) {
    Shdr<E> *sh = elf_get_shdr<E>(img, i);
    if (sh->sh_type != SHT_NOBITS) take(sh->sh_offset, sh->sh_size);
  }
  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = elf_get_phdr<E>(img, i);
    if (i != except_phdr) take(ph->p_offset, ph->p_filesz);
  }
  return next;
}

// The first PT_LOAD whose file data holds the file offset `off` (or ends
// there), and its index.
template <typename E>
Phdr<E> *segment_holding(Image img, uint64_t off, uint64_t &idx) {
  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = elf_get_phdr<E>(img, i);
    if (ph->p_type == PT_LOAD && ph->p_offset <= off &&
        off - ph->p_offset <= ph->p_filesz)
      return idx = i, ph;
  }
  return nullptr;
}

// Padding, else Segment: behind the file data of .dynstr's segment, when
// that segment has no bss and the addresses behind it reach into no other
// PT_LOAD's pages.  Linkers start the next segment on a new page, so this
// fits small tables; bfd also pads the file to that page.  Returns false
// when neither fits.
template <typename E>
bool plan_behind_dynstr(Image img, ConvertPlan &plan, const Content &c,
                        uint64_t page) {
  const uint64_t umax = typename E::Uint(~0ull);
  uint64_t seg_idx = 0;
  Phdr<E> *seg = segment_holding<E>(img, plan.dynstr_old_off, seg_idx);
  uint64_t bp = uint64_t(seg->p_offset) + uint64_t(seg->p_filesz);
  uint64_t seg_end = uint64_t(seg->p_vaddr) + uint64_t(seg->p_filesz);
  if (seg->p_memsz != seg->p_filesz || bp > img.size ||
      plan.dynstr_old_off >= bp || plan.dynstr_size > bp - plan.dynstr_old_off ||
      seg_end > umax || seg_end < uint64_t(seg->p_vaddr))
    return false;
  uint64_t need = c.end(bp) - bp;
  if (need > umax - seg_end) return false;

  // The segment may also grow over the rest of a gap, which keeps the zero
  // bytes mapped as the linker would have; only when those pages are free.
  uint64_t gap = align_up(need, page);
  bool grow_by_gap = gap <= umax - seg_end;
  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = elf_get_phdr<E>(img, i);
    if (i == seg_idx || ph->p_type != PT_LOAD || ph->p_memsz == 0) continue;
    Range other = pages_of<E>(ph, page);
    if (other.meets({seg_end, seg_end + need})) return false;
    if (grow_by_gap && other.meets({uint64_t(seg->p_vaddr), seg_end + gap}))
      grow_by_gap = false;
  }

  plan.grown_phdr = seg_idx;
  plan.breakpoint = bp;
  plan.dynstr_off = bp;
  if (need <= next_in_file<E>(img, bp, seg_idx) - bp) {
    plan.placement = Placement::Padding;
    plan.gap = 0;
    grow_by_gap = false;
  } else {
    plan.placement = Placement::Segment;
    plan.gap = gap;
  }
  uint64_t grow = grow_by_gap ? gap : need;
  plan.new_filesz = uint64_t(seg->p_filesz) + grow;
  plan.new_memsz = uint64_t(seg->p_memsz) + grow;
  return true;
}

// NewSegment or Tail: behind the memory image of every PT_LOAD.  The new
// data starts on a page of its own for every page size the library allows
// (capped at 64 KiB, the largest in use): a loader may treat the rest of the
// page that holds the old end of memory (_end) as its own.  glibc's
// dynamic loader does, for its early allocations.
template <typename E>
Fault plan_behind_memory(Image img, ConvertPlan &plan, const Content &c,
                         uint64_t page) {
  const uint64_t umax = typename E::Uint(~0ull);
  Phdr<E> *g = nullptr;
  uint64_t top = 0, last_load = 0, slot = ~0ull;
  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = elf_get_phdr<E>(img, i);
    if (ph->p_type == PT_NULL && slot == ~0ull) slot = i;
    if (ph->p_type != PT_LOAD) continue;
    last_load = i;
    uint64_t end = uint64_t(ph->p_vaddr) + uint64_t(ph->p_memsz);
    if (!g || end > top) g = ph, top = end, plan.grown_phdr = i;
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
    uint64_t off = align_up(img.size, c.table_align);
    uint64_t len = c.end(off) - off;
    uint64_t base = align_up(top, page);
    if (base < top || base > umax || off % page > umax - base ||
        len > umax - base - off % page || c.end(off) > umax)
      return no_room(len);
    plan.placement = Placement::NewSegment;
    plan.null_slot = slot;
    plan.grown_phdr = slot < last_load ? last_load : slot;
    plan.breakpoint = img.size;
    plan.gap = 0;
    plan.grown_offset = off;
    plan.grown_vaddr = base + off % page;
    plan.new_filesz = plan.new_memsz = len;
    plan.new_align = page;
    plan.dynstr_off = off;
    return {};
  }

  uint64_t p = page < 0x10000 ? page : 0x10000;
  uint64_t base = align_up(top, p);
  uint64_t bp = uint64_t(g->p_offset) + uint64_t(g->p_filesz);
  if (base < top || base > umax) return no_room(0);
  plan.placement = Placement::Tail;
  plan.breakpoint = bp;
  plan.bss_written = bss;
  plan.dynstr_off = bp + (base - (uint64_t(g->p_vaddr) + uint64_t(g->p_filesz)));
  uint64_t need = c.end(plan.dynstr_off) - bp;
  if (need > umax - (top - bss)) return no_room(need);
  plan.gap = align_up(need, page);
  plan.new_filesz = plan.new_memsz = bp + need - uint64_t(g->p_offset);
  plan.grown_offset = g->p_offset;
  plan.grown_vaddr = g->p_vaddr;
  return {};
}

// Where the placement left the plan's addresses and the last checks: what
// the move would tear, what the grown segment would cover.
template <typename E>
Fault finish_plan(Image img, ConvertPlan &plan, const Content &c,
                  const Shdr<E> *hash) {
  const uint64_t umax = typename E::Uint(~0ull);
  const uint64_t bp = plan.breakpoint;
  if (plan.placement != Placement::NewSegment) {
    Phdr<E> *g = elf_get_phdr<E>(img, plan.grown_phdr);
    plan.grown_offset = g->p_offset;
    plan.grown_vaddr = g->p_vaddr;
    plan.ext_lo = uint64_t(g->p_vaddr) + uint64_t(g->p_filesz);
    plan.ext_hi = uint64_t(g->p_vaddr) + uint64_t(g->p_memsz);
    if (bp < sizeof(Ehdr<E>) || bp > img.size)
      return fault("segment [%" PRIu64 "]: file data ends at 0x%" PRIx64
                   ", outside the file", plan.grown_phdr, bp);
  }
  plan.old_size = img.size;
  if (plan.gap > umax - img.size)
    return fault("the file cannot grow by 0x%" PRIx64 " bytes in ELF%s",
                 plan.gap, E::name);
  plan.content_end = c.end(plan.dynstr_off);
  plan.new_size = img.size + plan.gap;
  if (plan.content_end > plan.new_size) plan.new_size = plan.content_end;
  if (plan.new_size > umax)
    return fault("the file cannot grow to 0x%" PRIx64 " bytes in ELF%s",
                 plan.new_size, E::name);
  plan.dynstr_addr = plan.grown_vaddr + (plan.dynstr_off - plan.grown_offset);
  if (plan.install) {
    plan.hash_off = align_up(plan.dynstr_off + plan.dynstr_size + 1, c.table_align);
    plan.hash_addr = plan.grown_vaddr + (plan.hash_off - plan.grown_offset);
  }

  if (Fault f = check_nothing_straddles<E>(img, bp, plan.grown_phdr)) return f;
  if (plan.placement != Placement::NewSegment) {
    if (Fault f = check_bss_holds_no_file_data<E>(img, plan)) return f;
  }
  // An existing table keeps its bytes whatever its sh_size says: it must lie
  // wholly on one side of the breakpoint and move with the gap.
  if (hash) {
    uint64_t off = hash->sh_offset, len = sysv_table_size<E>(img, hash);
    if ((off < bp && len > bp - off) ||
        (off >= bp && moved_offset(plan, off, hash->sh_addr,
                                   section_mapped<E>(hash)) != off + plan.gap))
      return fault("section [%" PRIu64 "] '%s': SysV hash table at 0x%" PRIx64
                   " (0x%" PRIx64 " bytes) cannot move with the file",
                   plan.hash_idx, name_or_unknown<E>(img, hash).c_str(), off, len);
  }
  return check_written_apart<E>(img, plan, hash);
}

}  // namespace

// Plans the whole conversion on the unchanged image: the tables, then the
// first placement that fits, then the checks of what it would move.
template <typename E>
Fault tovrin_compute_gap(Image img, ConvertPlan &plan) {
  progress("** Find GNU style hash, convert to SysV.\n");
  plan = ConvertPlan{};
  Content c;
  Shdr<E> *hash = nullptr;
  uint64_t page;
  if (Fault f = largest_alignment<E>(img, page)) return f;
  if (Fault f = plan_tables<E>(img, plan, c, hash, page)) return f;

  uint64_t seg_idx;
  if (!segment_holding<E>(img, plan.dynstr_old_off, seg_idx))
    return fixed_message("'.dynstr' section found in no _LOAD segment. ignore.\n");

  if (!plan_behind_dynstr<E>(img, plan, c, page)) {
    if (Fault f = plan_behind_memory<E>(img, plan, c, page)) return f;
  }
  return finish_plan<E>(img, plan, c, hash);
}

namespace {

// Writes the new table at `hash_base`, fills it and turns `hash_shdr` (the
// GNU-style table's header) into its header; then points DT_HASH at it, or
// retags DT_GNU_HASH (DT_MIPS_XHASH) as DT_HASH when there is no DT_HASH
// entry.
template <typename E>
void tovrin_create_hashtable_sysv(Image img, U32 *hash_base, Shdr<E> *hash_shdr,
                                  const ConvertPlan &plan) {
  hash_base[0] = plan.nbucket;
  hash_base[1] = plan.nchain;
  tovrin_rebuild_hashtable_sysv<E>(img, hash_base);

  if (plan.rename_hash) {
    char *name = const_cast<char *>(elf_get_section_name<E>(img, hash_shdr));
    memcpy(name, ".hash", 6);
  }
  hash_shdr->sh_type = SHT_HASH;
  hash_shdr->sh_offset = typename E::Uint(plan.hash_off);
  hash_shdr->sh_addr = typename E::Uint(plan.hash_addr);
  hash_shdr->sh_size = typename E::Uint(4 * (2 + uint64_t(plan.nbucket) + plan.nchain));
  hash_shdr->sh_entsize = 4;
  hash_shdr->sh_link = uint32_t(plan.dynsym_idx);

  Dyn<E> *d = elf_get_dynamic_entry<E>(img, DT_HASH);
  if (!d) d = elf_get_gnu_hash_entry<E>(img);
  d->d_val = typename E::Uint(plan.hash_addr);
  d->d_tag = typename E::Sint(DT_HASH);
}

}  // namespace

template <typename E>
Fault convert_gnu_to_sysv(Image img, const ConvertPlan &plan) {
  if (img.size != plan.new_size)
    return fault("the file is not the one the conversion was planned for");
  using U = typename E::Uint;
  const uint64_t bp = plan.breakpoint, gap = plan.gap;

  // e_entry is an address and stays.
  Ehdr<E> *eh = ehdr<E>(img);
  if (eh->e_phoff >= bp) eh->e_phoff += U(gap);
  if (eh->e_shoff >= bp) eh->e_shoff += U(gap);

  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = elf_get_phdr<E>(img, i);
    if (i == plan.grown_phdr && plan.placement != Placement::NewSegment) {
      ph->p_filesz = U(plan.new_filesz);
      ph->p_memsz = U(plan.new_memsz);
      continue;
    }
    ph->p_offset = U(moved_offset(plan, ph->p_offset, ph->p_vaddr,
                                  segment_mapped<E>(ph)));
  }
  if (plan.placement == Placement::NewSegment) {
    // PT_LOADs are sorted by address, so the new one, highest of all, takes
    // the place behind the last; the headers between move up into the slot.
    for (uint64_t i = plan.null_slot; i < plan.grown_phdr; i++)
      *elf_get_phdr<E>(img, i) = *elf_get_phdr<E>(img, i + 1);
    Phdr<E> *ph = elf_get_phdr<E>(img, plan.grown_phdr);
    *ph = Phdr<E>{};
    ph->p_type = PT_LOAD;
    ph->p_flags = PF_R;
    ph->p_offset = U(plan.grown_offset);
    ph->p_vaddr = ph->p_paddr = U(plan.grown_vaddr);
    ph->p_filesz = U(plan.new_filesz);
    ph->p_memsz = U(plan.new_memsz);
    ph->p_align = U(plan.new_align);
  }
  for (uint64_t i = 0; i < shnum<E>(img); i++) {
    Shdr<E> *sh = elf_get_shdr<E>(img, i);
    sh->sh_offset = U(moved_offset(plan, sh->sh_offset, sh->sh_addr,
                                   section_mapped<E>(sh)));
  }

  // The string table copy, with one more zero byte.  File padding may hold
  // anything; the space is cleared first.
  memset(img.data + plan.dynstr_off, 0, plan.content_end - plan.dynstr_off);
  uint64_t src = plan.dynstr_old_off >= bp ? plan.dynstr_old_off + gap
                                           : plan.dynstr_old_off;
  memcpy(img.data + plan.dynstr_off, img.data + src, plan.dynstr_size);
  Shdr<E> *dynstr = elf_get_shdr<E>(img, plan.dynstr_idx);
  dynstr->sh_offset = U(plan.dynstr_off);
  dynstr->sh_addr = U(plan.dynstr_addr);
  dynstr->sh_size = U(plan.dynstr_size + 1);
  elf_get_dynamic_entry<E>(img, DT_STRTAB)->d_val = U(plan.dynstr_addr);
  elf_get_dynamic_entry<E>(img, DT_STRSZ)->d_val = U(plan.dynstr_size + 1);

  Shdr<E> *hash = elf_get_shdr<E>(img, plan.hash_idx);
  if (plan.install) {
    tovrin_create_hashtable_sysv<E>(img, at<U32>(img, plan.hash_off), hash, plan);
  } else {
    if (plan.retire_gnu) {
      Shdr<E> *gnu = elf_get_shdr<E>(img, plan.gnu_idx);
      // Its dynamic entry still points at this table, so it stays a section
      // that strip and objcopy keep; as SHT_NULL they would drop its bytes.
      const char *to = retired_name<E>(img, gnu);
      memcpy(const_cast<char *>(elf_get_section_name<E>(img, gnu)), to, strlen(to) + 1);
      gnu->sh_type = SHT_PROGBITS;
    }
    if (plan.prelinked)
      fputs("tovrin: WARNING: Library is likely pre-linked.\n", stderr);
    tovrin_rebuild_hashtable_sysv<E>(img, at<U32>(img, hash->sh_offset));
  }

  // Section symbols in .symtab carry their section's address.
  for (uint64_t i = 0; i < shnum<E>(img); i++) {
    Shdr<E> *st = elf_get_shdr<E>(img, i);
    if (st->sh_type != SHT_SYMTAB) continue;
    uint64_t n = uint64_t(st->sh_size) / sizeof(Sym<E>);
    Sym<E> *syms = at<Sym<E>>(img, st->sh_offset, n);
    for (uint64_t k = 0; k < n; k++) {
      if (syms[k].type() != STT_SECTION) continue;
      if (syms[k].st_shndx == plan.dynstr_idx)
        syms[k].st_value = U(plan.dynstr_addr);
      else if (plan.install && syms[k].st_shndx == plan.hash_idx)
        syms[k].st_value = U(plan.hash_addr);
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

template Fault tovrin_compute_gap<Elf64>(Image, ConvertPlan &);
template Fault tovrin_compute_gap<Elf32>(Image, ConvertPlan &);
template Fault convert_gnu_to_sysv<Elf64>(Image, const ConvertPlan &);
template Fault convert_gnu_to_sysv<Elf32>(Image, const ConvertPlan &);

}  // namespace tovrin
