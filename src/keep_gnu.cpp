// Keeping the GNU hash table beside the new SysV one.
//
// A loader walks the dynamic array up to its first DT_NULL, so DT_HASH can
// take the first DT_NULL when another one follows it; ld.bfd and gold leave
// several.  lld leaves none: the array then moves into the new data with
// one entry more, and PT_DYNAMIC, the .dynamic header and _DYNAMIC in
// .symtab follow it.  The old array stays where it was, unchanged but for
// the string table's new place, for code that reads it by address.
#include "keep_gnu.h"

#include <cinttypes>
#include <cstring>

#include "check.h"

namespace tovrin {
namespace {

// SHN_LORESERVE: from here on section indexes have other meanings.
constexpr uint64_t kLoReserve = 0xff00;

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

template <typename E>
bool defines_rtld_symbol(Image img, const ConvertPlan &plan) {
  Shdr<E> *dynsym = elf_get_shdr<E>(img, plan.dynsym_idx);
  Shdr<E> *dynstr = elf_get_shdr<E>(img, plan.dynstr_idx);
  uint64_t n = symbol_count<E>(dynsym);
  Sym<E> *syms = at<Sym<E>>(img, dynsym->sh_offset, n);
  for (uint64_t i = 1; i < n; i++) {
    const char *name = cstr_in(img, dynstr->sh_offset, dynstr->sh_size, syms[i].st_name);
    if (syms[i].st_shndx != 0 && strncmp(name, "_dl_", 4) == 0) return true;
  }
  return false;
}

// A dynamic loader relocates itself first of all, and finds its own
// dynamic array at its link-time address (_DYNAMIC, or GOT[0]), not through
// PT_DYNAMIC; so does a static PIE.  Moving the array would break them.
// Such a file needs no other object (no DT_NEEDED) and either starts by
// itself (an entry point and no PT_INTERP) or defines the _dl_* symbols
// through which glibc's and musl's loaders serve libc.
template <typename E>
bool finds_own_dynamic(Image img, const ConvertPlan &plan, const Dyn<E> *dyn,
                       uint64_t used) {
  for (uint64_t i = 0; i < used; i++)
    if (typename E::Sint(dyn[i].d_tag) == DT_NEEDED) return false;
  if (ehdr<E>(img)->e_entry != 0 && !first_phdr_of_type<E>(img, PT_INTERP))
    return true;
  return defines_rtld_symbol<E>(img, plan);
}

// The .dynamic section header, when there is one; it must describe the
// array that PT_DYNAMIC maps, since both move together.
template <typename E>
Fault plan_dynamic_header(Image img, ConvertPlan &plan, const Phdr<E> *ph) {
  Shdr<E> *sh = elf_get_section_bytype<E>(img, SHT_DYNAMIC);
  if (!sh) return {};
  plan.dynamic_idx = shndx<E>(img, sh);
  if (sh->sh_offset != ph->p_offset || sh->sh_addr != ph->p_vaddr)
    return fault("section [%" PRIu64 "] '%s' at 0x%" PRIx64 " is not the "
                 "dynamic array of PT_DYNAMIC (0x%" PRIx64 ")",
                 plan.dynamic_idx, name_or_unknown<E>(img, sh).c_str(),
                 uint64_t(sh->sh_offset), uint64_t(ph->p_offset));
  return {};
}

// Moves .symtab's _DYNAMIC from the old array's address to the new one's.
template <typename E>
void move_dynamic_symbol(Image img, uint64_t from, uint64_t to) {
  for (uint64_t i = 0; i < shnum<E>(img); i++) {
    Shdr<E> *st = elf_get_shdr<E>(img, i);
    if (st->sh_type != SHT_SYMTAB) continue;
    Shdr<E> *names = elf_get_shdr<E>(img, st->sh_link);
    uint64_t n = uint64_t(st->sh_size) / sizeof(Sym<E>);
    Sym<E> *syms = at<Sym<E>>(img, st->sh_offset, n);
    for (uint64_t k = 0; names && k < n; k++) {
      const char *name = cstr_in(img, names->sh_offset, names->sh_size, syms[k].st_name);
      if (name && strcmp(name, "_DYNAMIC") == 0 && syms[k].st_value == from)
        syms[k].st_value = typename E::Uint(to);
    }
  }
}

}  // namespace

template <typename E>
Fault plan_keep_gnu(Image img, ConvertPlan &plan, uint64_t &dyn_size) {
  dyn_size = 0;
  // A library with both tables already is converted as ever: its SysV
  // table is rebuilt and DT_GNU_HASH stays.
  if (!plan.install) return {};
  plan.keep_gnu = true;

  // ".old.hash" retires the GNU table's section as for a library that had
  // both tables; the new header's name is its tail, ".hash".
  Shdr<E> *gnu = elf_get_shdr<E>(img, plan.gnu_idx);
  const char *name = elf_get_section_name<E>(img, gnu);
  if (strcmp(name, ".gnu.hash") != 0)
    return fault("section [%" PRIu64 "] '%s': only a GNU hash section named "
                 "'.gnu.hash' can be kept beside '.hash'",
                 plan.gnu_idx, escape_name(name).c_str());
  plan.rename_hash = false;
  plan.retire_gnu = true;
  Ehdr<E> *eh = ehdr<E>(img);
  if (eh->e_shnum == 0 || uint64_t(eh->e_shnum) + 1 >= kLoReserve)
    return fault("%u section headers leave no room for one more",
                 unsigned(eh->e_shnum));
  plan.hash_idx = eh->e_shnum;

  // check_dynamic has proved the array whole and its DT_NULL inside it.
  Phdr<E> *ph = first_phdr_of_type<E>(img, PT_DYNAMIC);
  uint64_t n = uint64_t(ph->p_filesz) / sizeof(Dyn<E>);
  Dyn<E> *dyn = at<Dyn<E>>(img, ph->p_offset, n);
  uint64_t used = 0;
  while (typename E::Sint(dyn[used].d_tag) != DT_NULL) used++;
  for (uint64_t i = 0; i < used; i++)
    if (typename E::Sint(dyn[i].d_tag) == DT_HASH) {
      plan.dyn_slot = i;
      return {};
    }
  plan.dyn_slot = used;
  if (used + 1 < n && typename E::Sint(dyn[used + 1].d_tag) == DT_NULL) return {};

  if (finds_own_dynamic<E>(img, plan, dyn, used))
    return fault("the dynamic array has no spare DT_NULL entry for DT_HASH, and "
                 "this is a dynamic loader, which finds the array at its "
                 "link-time address: it cannot move");
  if (Fault f = plan_dynamic_header<E>(img, plan, ph)) return f;
  plan.move_dynamic = true;
  plan.dyn_entries = n + 1;
  dyn_size = plan.dyn_entries * sizeof(Dyn<E>);
  return {};
}

template <typename E>
Fault finish_keep_gnu(Image img, ConvertPlan &plan) {
  if (!plan.keep_gnu) return {};
  const uint64_t umax = typename E::Uint(~0ull), word = sizeof(typename E::Uint);
  if (plan.move_dynamic) {
    // glibc before 2.35 adds the load bias to the array's pointers in
    // place: the array must be in writable memory, as linkers put it.  A
    // new segment is made writable; a grown one must be so already.
    Phdr<E> *g = elf_get_phdr<E>(img, plan.grown_phdr);
    if (plan.placement != Placement::NewSegment && !(g->p_flags & PF_W))
      return fault("segment [%" PRIu64 "] is not writable: the dynamic array "
                   "cannot move into it", plan.grown_phdr);
    uint64_t table = 4 * (2 + uint64_t(plan.nbucket) + plan.nchain);
    plan.dyn_off = align_up(plan.hash_off + table, word);
    plan.dyn_addr = plan.grown_vaddr + (plan.dyn_off - plan.grown_offset);
  }
  // One header more: the table grows where it ends the file, and otherwise
  // moves behind everything, the new data included.
  Ehdr<E> *eh = ehdr<E>(img);
  uint64_t len = uint64_t(eh->e_shnum) * eh->e_shentsize;
  uint64_t now = eh->e_shoff >= plan.breakpoint ? eh->e_shoff + plan.gap
                                                : uint64_t(eh->e_shoff);
  plan.shoff = now + len == plan.new_size ? now : align_up(plan.new_size, word);
  if (plan.shoff > umax - len - eh->e_shentsize)
    return fault("the file cannot grow by one section header in ELF%s", E::name);
  plan.new_size = plan.shoff + len + eh->e_shentsize;
  return {};
}

template <typename E>
void apply_keep_gnu(Image img, const ConvertPlan &plan) {
  using U = typename E::Uint;
  Ehdr<E> *eh = ehdr<E>(img);
  uint64_t n = eh->e_shnum, es = eh->e_shentsize;
  uint8_t *to = at<uint8_t>(img, plan.shoff, (n + 1) * es);
  memmove(to, at<uint8_t>(img, eh->e_shoff, n * es), n * es);
  memset(to + n * es, 0, es);
  eh->e_shoff = U(plan.shoff);
  eh->e_shnum = uint16_t(n + 1);
  // The GNU header's flags, alignment and link suit the SysV table too;
  // the conversion sets the rest.
  Shdr<E> *gnu = elf_get_shdr<E>(img, plan.gnu_idx);
  Shdr<E> *hash = elf_get_shdr<E>(img, plan.hash_idx);
  *hash = *gnu;
  hash->sh_name = gnu->sh_name + 4;

  progress("** Keep the GNU hash table: DT_HASH joins DT_GNU_HASH.\n");
  Phdr<E> *ph = first_phdr_of_type<E>(img, PT_DYNAMIC);
  if (plan.move_dynamic) {
    progress("** No spare dynamic entry: the dynamic array moves behind the "
             "new table.\n");
    uint64_t old_addr = ph->p_vaddr, size = plan.dyn_entries * sizeof(Dyn<E>);
    memcpy(at<uint8_t>(img, plan.dyn_off, size),
           at<uint8_t>(img, ph->p_offset, size - sizeof(Dyn<E>)),
           size - sizeof(Dyn<E>));
    ph->p_offset = U(plan.dyn_off);
    ph->p_vaddr = ph->p_paddr = U(plan.dyn_addr);
    ph->p_filesz = ph->p_memsz = U(size);
    if (plan.dynamic_idx) {
      Shdr<E> *sh = elf_get_shdr<E>(img, plan.dynamic_idx);
      sh->sh_offset = U(plan.dyn_off);
      sh->sh_addr = U(plan.dyn_addr);
      sh->sh_size = U(size);
    }
    move_dynamic_symbol<E>(img, old_addr, plan.dyn_addr);
  }
  Dyn<E> *slot = at<Dyn<E>>(img, uint64_t(ph->p_offset) + plan.dyn_slot * sizeof(Dyn<E>));
  slot->d_tag = typename E::Sint(DT_HASH);
}

template Fault plan_keep_gnu<Elf64>(Image, ConvertPlan &, uint64_t &);
template Fault plan_keep_gnu<Elf32>(Image, ConvertPlan &, uint64_t &);
template Fault finish_keep_gnu<Elf64>(Image, ConvertPlan &);
template Fault finish_keep_gnu<Elf32>(Image, ConvertPlan &);
template void apply_keep_gnu<Elf64>(Image, const ConvertPlan &);
template void apply_keep_gnu<Elf32>(Image, const ConvertPlan &);

}  // namespace tovrin
