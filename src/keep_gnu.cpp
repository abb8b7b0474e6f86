// Keeping the GNU hash table beside the new SysV one.
//
// A loader walks the dynamic array up to its first DT_NULL, so DT_HASH can
// take the first DT_NULL when another one follows it; ld.bfd and gold leave
// several.  lld leaves none: the array then moves into the new data with
// one entry more, and PT_DYNAMIC, the .dynamic header and _DYNAMIC in
// .symtab follow it.  The old array stays where it was, unchanged (the old
// .dynstr it names is unchanged too), for code that reads it by address.
#include "keep_gnu.h"

#include <cinttypes>
#include <cstring>

#include "check.h"
#include "report.h"

namespace tovrin {
namespace {

// SHN_LORESERVE: from here on section indexes have other meanings.
constexpr uint64_t kLoReserve = 0xff00;

template <typename E>
bool defines_rtld_symbol(const View<E> &v) {
  for (uint64_t i = 1; i < v.dynsym.size(); i++)
    if (v.dynsym[i].st_shndx != 0 && strncmp(v.sym_name(v.dynsym[i]), "_dl_", 4) == 0)
      return true;
  return false;
}

// A dynamic loader relocates itself first of all, and finds its own
// dynamic array at its link-time address (_DYNAMIC, or GOT[0]), not through
// PT_DYNAMIC; so does a static PIE.  Moving the array would break them.
// Such a file needs no other object (no DT_NEEDED) and either starts by
// itself (an entry point and no PT_INTERP) or defines the _dl_* symbols
// through which glibc's and musl's loaders serve libc.
template <typename E>
bool finds_own_dynamic(const View<E> &v) {
  if (v.entry(DT_NEEDED)) return false;
  bool interp = false;
  for (uint64_t i = 0; i < v.phdrs.size(); i++) interp |= v.phdrs[i].p_type == PT_INTERP;
  if (v.eh->e_entry != 0 && !interp) return true;
  return defines_rtld_symbol(v);
}

// The .dynamic section header, when there is one; it must describe the
// array that PT_DYNAMIC maps, since both move together.
template <typename E>
Fault plan_dynamic_header(const View<E> &v, ConvertPlan &plan, const Phdr<E> &ph) {
  const Shdr<E> *sh = v.section_of_type(SHT_DYNAMIC);
  if (!sh) return {};
  plan.dynamic_idx = v.shdrs.index_of(*sh);
  if (sh->sh_offset != ph.p_offset || sh->sh_addr != ph.p_vaddr)
    return fault("section [%" PRIu64 "] '%s' at 0x%" PRIx64 " is not the "
                 "dynamic array of PT_DYNAMIC (0x%" PRIx64 ")",
                 plan.dynamic_idx, v.name_or_unknown(*sh).c_str(),
                 uint64_t(sh->sh_offset), uint64_t(ph.p_offset));
  return {};
}

// Moves .symtab's _DYNAMIC from the old array's address to the new one's.
template <typename E>
void move_dynamic_symbol(const View<E> &v, uint64_t from, uint64_t to) {
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &st = v.shdrs[i];
    if (st.sh_type != SHT_SYMTAB || st.sh_link >= v.shdrs.size()) continue;
    const Shdr<E> &names = v.shdrs[st.sh_link];
    uint64_t n = uint64_t(st.sh_size) / sizeof(Sym<E>);
    Sym<E> *syms = at<Sym<E>>(v.img, st.sh_offset, n);
    for (uint64_t k = 0; syms && k < n; k++) {
      const char *name = cstr_in(v.img, names.sh_offset, names.sh_size, syms[k].st_name);
      if (name && strcmp(name, "_DYNAMIC") == 0 && syms[k].st_value == from)
        syms[k].st_value = typename E::Uint(to);
    }
  }
}

}  // namespace

template <typename E>
Fault plan_keep_gnu(const View<E> &v, ConvertPlan &plan, uint64_t &dyn_size) {
  dyn_size = 0;
  // A library with both tables already is converted as ever: its SysV
  // table is rebuilt and DT_GNU_HASH stays.
  if (!plan.install) return {};
  plan.keep_gnu = true;

  // The GNU table's section is retired as for a library that had both
  // tables (".old.hash", ".old.x.hash"); the new header's name is the
  // retired name's tail, ".hash".
  const Shdr<E> &gnu = v.shdrs[plan.gnu_idx];
  const char *name = v.section_name(gnu);
  const GnuStyleHash *g = gnu_style_hash<E>(v.img, gnu.sh_type, DT_NULL);
  plan.retire_gnu = retired_name<E>(v.img, &gnu);
  if (!plan.retire_gnu && g && name && strcmp(name, g->section_name) == 0)
    return fault("section [%" PRIu64 "] '%s': another section's name is stored "
                 "in the bytes that its new name '%s' would change",
                 plan.gnu_idx, name, g->retired_name);
  if (!plan.retire_gnu)
    return fault("section [%" PRIu64 "] '%s': only a GNU hash section named "
                 "'.gnu.hash', or on MIPS '.MIPS.xhash', can be kept beside '.hash'",
                 plan.gnu_idx, name ? escape_name(name).c_str() : "?");
  plan.rename_hash = false;
  if (v.shdrs.size() == 0 || v.shdrs.size() + 1 >= kLoReserve)
    return fault("%u section headers leave no room for one more",
                 unsigned(v.shdrs.size()));
  plan.hash_idx = v.shdrs.size();

  // A loader reads up to the first DT_NULL: DT_HASH takes its place when
  // another DT_NULL follows, or an existing DT_HASH entry is reused.
  if (const Dyn<E> *d = v.entry(DT_HASH)) {
    plan.hash_dyn = uint64_t(d - v.dynamic.data());
    return {};
  }
  uint64_t used = v.dyn_used, n = v.dynamic.size();
  plan.hash_dyn = used;
  if (used + 1 < n && typename E::Sint(v.dynamic[used + 1].d_tag) == DT_NULL) return {};

  if (finds_own_dynamic(v))
    return fault("the dynamic array has no spare DT_NULL entry for DT_HASH, and "
                 "this is a dynamic loader, which finds the array at its "
                 "link-time address: it cannot move");
  if (Fault f = plan_dynamic_header(v, plan, v.dynamic_phdr())) return f;
  plan.move_dynamic = true;
  plan.dyn_entries = n + 1;
  dyn_size = plan.dyn_entries * sizeof(Dyn<E>);
  return {};
}

template <typename E>
Fault finish_keep_gnu(const View<E> &v, ConvertPlan &plan) {
  if (!plan.keep_gnu) return {};
  const uint64_t umax = typename E::Uint(~0ull), word = sizeof(typename E::Uint);
  if (plan.move_dynamic) {
    // glibc before 2.35 adds the load bias to the array's pointers in
    // place: the array must be in writable memory, as linkers put it.  A
    // new segment is made writable; a grown one must be so already.
    const Phdr<E> &g = v.phdrs[plan.grown_phdr];
    if (plan.placement != Placement::NewSegment && !(g.p_flags & PF_W))
      return fault("segment [%" PRIu64 "] is not writable: the dynamic array "
                   "cannot move into it", plan.grown_phdr);
    uint64_t table = 4 * (2 + uint64_t(plan.nbucket) + plan.nchain);
    plan.dyn_off = Offset(align_up((plan.hash_off + table).v, word));
    plan.dyn_addr = plan.grown_vaddr + (plan.dyn_off - plan.grown_offset);
  }
  // One header more: the table grows where it ends the file, and otherwise
  // moves behind everything, the new data included.
  uint64_t len = uint64_t(v.eh->e_shnum) * v.eh->e_shentsize;
  Offset now(v.eh->e_shoff);
  if (now >= plan.breakpoint) now = now + plan.gap;
  plan.shoff = now + len == Offset(plan.new_size) ? now : Offset(align_up(plan.new_size, word));
  if (plan.shoff.v > umax - len - v.eh->e_shentsize)
    return fault("the file cannot grow by one section header in ELF%s", E::name);
  plan.new_size = (plan.shoff + len + v.eh->e_shentsize).v;
  return {};
}

template <typename E>
Fault apply_keep_gnu(Image img, const ConvertPlan &plan) {
  using U = typename E::Uint;
  View<E> t;
  if (Fault f = view_tables<E>(img, t)) return f;
  uint64_t n = t.shdrs.size(), es = t.eh->e_shentsize;
  uint8_t *to = at<uint8_t>(img, plan.shoff.v, (n + 1) * es);
  const uint8_t *from = at<uint8_t>(img, t.eh->e_shoff, n * es);
  if (!to || !from || plan.gnu_idx >= n || !plan.retire_gnu)
    return fault("the file is not the one the conversion was planned for");
  memmove(to, from, n * es);
  memset(to + n * es, 0, es);
  t.eh->e_shoff = U(plan.shoff.v);
  t.eh->e_shnum = uint16_t(n + 1);
  if (Fault f = view_tables<E>(img, t)) return f;
  // The GNU header's flags and link suit the SysV table too; the
  // conversion sets the rest.
  Shdr<E> &gnu = t.shdrs[plan.gnu_idx], &hash = t.shdrs[n];
  hash = gnu;
  hash.sh_name = gnu.sh_name + uint32_t(strlen(plan.retire_gnu) - strlen(".hash"));

  const GnuStyleHash *g = gnu_style_hash<E>(img, gnu.sh_type, DT_NULL);
  progress("** Keep the GNU hash table: DT_HASH joins %s.\n",
           g ? g->tag_name : "DT_GNU_HASH");
  Phdr<E> *ph = nullptr;
  for (uint64_t i = 0; i < t.phdrs.size() && !ph; i++)
    if (t.phdrs[i].p_type == PT_DYNAMIC) ph = &t.phdrs[i];
  if (!ph) return fault("the file is not the one the conversion was planned for");
  if (plan.move_dynamic) {
    progress("** No spare dynamic entry: the dynamic array moves behind the "
             "new table.\n");
    uint64_t old_addr = ph->p_vaddr, size = plan.dyn_entries * sizeof(Dyn<E>);
    uint8_t *dst = at<uint8_t>(img, plan.dyn_off.v, size);
    const uint8_t *src = at<uint8_t>(img, ph->p_offset, size - sizeof(Dyn<E>));
    if (!dst || !src) return fault("the file is not the one the conversion was planned for");
    memcpy(dst, src, size - sizeof(Dyn<E>));
    ph->p_offset = U(plan.dyn_off.v);
    ph->p_vaddr = ph->p_paddr = U(plan.dyn_addr.v);
    ph->p_filesz = ph->p_memsz = U(size);
    if (plan.dynamic_idx) {
      Shdr<E> &sh = t.shdrs[plan.dynamic_idx];
      sh.sh_offset = U(plan.dyn_off.v);
      sh.sh_addr = U(plan.dyn_addr.v);
      sh.sh_size = U(size);
    }
    move_dynamic_symbol(t, old_addr, plan.dyn_addr.v);
  }
  // Tagged now, so that the array reads on past it; the conversion sets
  // its value with the table.
  Dyn<E> *slot = at<Dyn<E>>(img, uint64_t(ph->p_offset) + plan.hash_dyn * sizeof(Dyn<E>));
  if (!slot) return fault("the file is not the one the conversion was planned for");
  slot->d_tag = typename E::Sint(DT_HASH);
  return {};
}

template Fault plan_keep_gnu<Elf64>(const View<Elf64> &, ConvertPlan &, uint64_t &);
template Fault plan_keep_gnu<Elf32>(const View<Elf32> &, ConvertPlan &, uint64_t &);
template Fault finish_keep_gnu<Elf64>(const View<Elf64> &, ConvertPlan &);
template Fault finish_keep_gnu<Elf32>(const View<Elf32> &, ConvertPlan &);
template Fault apply_keep_gnu<Elf64>(Image, const ConvertPlan &);
template Fault apply_keep_gnu<Elf32>(Image, const ConvertPlan &);

}  // namespace tovrin
