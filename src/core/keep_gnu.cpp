// Keeping the GNU hash table beside the new SysV one.
//
// A loader walks the dynamic array up to its first DT_NULL, so DT_HASH can
// take the first DT_NULL when another one follows it; ld.bfd and gold leave
// several.  lld leaves none: the array then moves into the new data with
// one entry more, and PT_DYNAMIC, the .dynamic header and _DYNAMIC in
// .symtab follow it.  The old array stays where it was, unchanged (the old
// .dynstr it names is unchanged too), for code that reads it by address.
#include "core/keep_gnu.h"

#include <cinttypes>
#include <cstring>

#include "core/report.h"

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

// The .dynamic section header, when there is one; it must describe the
// array that PT_DYNAMIC maps, since both move together.
template <typename E>
Fault plan_dynamic_header(const View<E> &v, MovedDynamic &m, const Phdr<E> &ph) {
  const Shdr<E> *sh = v.section_of_type(SHT_DYNAMIC);
  if (!sh) return {};
  m.dynamic_idx = v.shdrs.index_of(*sh);
  if (sh->sh_offset != ph.p_offset || sh->sh_addr != ph.p_vaddr)
    return fault("section [%" PRIu64 "] '%s' at 0x%" PRIx64 " is not the "
                 "dynamic array of PT_DYNAMIC (0x%" PRIx64 ")",
                 m.dynamic_idx, v.name_or_unknown(*sh).c_str(),
                 uint64_t(sh->sh_offset), uint64_t(ph.p_offset));
  return {};
}

// The new header's name is a tail of the GNU table's section name, which
// stays in use: ".gnu.hash" ends in ".hash".  ".MIPS.xhash" holds no such
// tail, so that section is renamed ".old.x.hash", whose tail is.
template <typename E>
Fault plan_hash_name(const View<E> &v, const TablePlan &t, KeepGnuPlan &keep) {
  const Shdr<E> &gnu = v.shdrs[t.gnu_idx];
  const char *name = v.section_name(gnu);
  const GnuStyleHash *g = gnu_style_hash<E>(v.img, gnu.sh_type, DT_NULL);
  size_t len = name ? strlen(name) : 0;
  if (len >= 5 && strcmp(name + len - 5, ".hash") == 0) {
    keep.hash_name = uint32_t(gnu.sh_name) + uint32_t(len - 5);
    return {};
  }
  keep.retire_gnu = retired_name<E>(v.img, &gnu);
  if (!keep.retire_gnu && g && name && strcmp(name, g->section_name) == 0)
    return fault("section [%" PRIu64 "] '%s': another section's name is stored "
                 "in the bytes that its new name '%s' would change",
                 t.gnu_idx, name, g->retired_name);
  if (!keep.retire_gnu)
    return fault("section [%" PRIu64 "] '%s': only a GNU hash section whose name "
                 "ends in '.hash', or on MIPS '.MIPS.xhash', can be kept beside '.hash'",
                 t.gnu_idx, name ? escape_name(name).c_str() : "?");
  keep.hash_name = uint32_t(gnu.sh_name) + uint32_t(strlen(keep.retire_gnu) - 5);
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

// Moving the dynamic array of a file that finds its own would break it.
template <typename E>
bool finds_own_dynamic(const View<E> &v) {
  if (v.entry(DT_NEEDED)) return false;
  bool interp = false;
  for (uint64_t i = 0; i < v.phdrs.size(); i++) interp |= v.phdrs[i].p_type == PT_INTERP;
  if (v.eh->e_entry != 0 && !interp) return true;
  return defines_rtld_symbol(v);
}

// A library without section headers gets none: DT_HASH is all it needs.
template <typename E>
Fault plan_keep_gnu(const View<E> &v, const TablePlan &t, KeepGnuPlan &keep) {
  if (!v.sectionless()) {
    if (Fault f = plan_hash_name(v, t, keep)) return f;
    if (v.shdrs.size() + 1 >= kLoReserve)
      return fault("%u section headers leave no room for one more",
                   unsigned(v.shdrs.size()));
    keep.hash_idx = v.shdrs.size();
  }

  // A loader reads up to the first DT_NULL: DT_HASH takes its place when
  // another DT_NULL follows, or an existing DT_HASH entry is reused.
  if (const Dyn<E> *d = v.entry(DT_HASH)) {
    keep.hash_dyn = uint64_t(d - v.dynamic.data());
    return {};
  }
  uint64_t used = v.dyn_used, n = v.dynamic.size();
  keep.hash_dyn = used;
  if (used + 1 < n && typename E::Sint(v.dynamic[used + 1].d_tag) == DT_NULL) return {};

  if (finds_own_dynamic(v))
    return fault("the dynamic array has no spare DT_NULL entry for DT_HASH, and "
                 "this is a dynamic loader, which finds the array at its "
                 "link-time address: it cannot move");
  MovedDynamic m;
  if (Fault f = plan_dynamic_header(v, m, v.dynamic_phdr())) return f;
  m.entries = n + 1;
  keep.moved = m;
  return {};
}

template <typename E>
Fault place_keep_gnu(const View<E> &v, ConvertPlan &plan, uint64_t size) {
  const uint64_t umax = typename E::Uint(~0ull), word = sizeof(typename E::Uint);
  KeepGnuPlan &keep = *plan.keep;
  if (keep.moved) {
    // glibc before 2.35 adds the load bias to the array's pointers in
    // place: the array must be in writable memory, as linkers put it.  A
    // new segment is made writable; a grown one must be so already.
    const GrownSegment *g = grown_segment(plan.placement);
    if (g && !(v.phdrs[g->phdr].p_flags & PF_W))
      return fault("segment [%" PRIu64 "] is not writable: the dynamic array "
                   "cannot move into it", g->phdr);
    const NewData &d = plan.data;
    const NewTable &t = std::get<NewTable>(plan.tables.table);
    keep.moved->off = Offset(align_up((d.hash_off + t.size()).v, word));
    keep.moved->addr = d.addr_of(keep.moved->off);
    // In a new segment it has a writable PT_LOAD of its own.
    if (auto *n = std::get_if<NewSegment>(&plan.placement)) {
      if (n->dyn_off != keep.moved->off)
        return fault("the moved dynamic array's place is planned twice apart");
      keep.moved->addr = n->dyn_vaddr;
    }
  }
  if (v.sectionless()) return {};
  // One header more: the table grows where it ends the file, and otherwise
  // moves behind everything, the new data included.
  uint64_t len = v.shdrs.size() * v.eh->e_shentsize;
  Offset now(plan.move(Offset(v.eh->e_shoff)));
  keep.shoff = now + len == Offset(size) ? now : Offset(align_up(size, word));
  if (keep.shoff.v > umax - len - v.eh->e_shentsize)
    return fault("the file cannot grow by one section header in ELF%s", E::name);
  return {};
}

namespace {

// The section header table moves to its planned place with one header
// more, a copy of the GNU table's: its flags and link suit the SysV table
// too, and its name is a tail of the GNU table's, ".hash".
template <typename E>
void append_section_header(View<E> &r, const ConvertPlan &plan) {
  using U = typename E::Uint;
  const KeepGnuPlan &keep = *plan.keep;
  uint64_t n = r.shdrs.size(), es = r.eh->e_shentsize;
  uint8_t *to = r.img.data + keep.shoff.v;
  memmove(to, r.shdrs.base, n * es);
  memset(to + n * es, 0, es);
  r.eh->e_shoff = U(keep.shoff.v);
  r.shdrs = {to, n + 1, es};
  r.set_shnum(n + 1);
  Shdr<E> &gnu = r.shdrs[plan.tables.gnu_idx], &hash = r.shdrs[n];
  hash = gnu;
  hash.sh_name = keep.hash_name;
}

// The dynamic array moves behind the new table, one entry longer, and
// everything that names it follows.
template <typename E>
void move_dynamic_array(View<E> &r, const MovedDynamic &m) {
  using U = typename E::Uint;
  Phdr<E> &ph = r.dynamic_phdr();
  uint64_t old_addr = ph.p_vaddr, size = m.size(sizeof(Dyn<E>));
  uint8_t *dst = r.img.data + m.off.v;
  memcpy(dst, r.dynamic.data(), size - sizeof(Dyn<E>));
  ph.p_offset = U(m.off.v);
  ph.p_vaddr = ph.p_paddr = U(m.addr.v);
  ph.p_filesz = ph.p_memsz = U(size);
  if (m.dynamic_idx) {
    Shdr<E> &sh = r.shdrs[m.dynamic_idx];
    sh.sh_offset = U(m.off.v);
    sh.sh_addr = U(m.addr.v);
    sh.sh_size = U(size);
  }
  move_dynamic_symbol(r, old_addr, m.addr.v);
  r.dynamic = {reinterpret_cast<Dyn<E> *>(dst), size_t(m.entries)};
}

// Whether the dynamic array starts in PT_GNU_RELRO, the memory the loader
// makes read-only once it has relocated the library.
template <typename E>
bool dynamic_in_relro(const View<E> &r) {
  uint64_t dyn = uint64_t(r.dynamic_phdr().p_vaddr);
  for (uint64_t i = 0; i < r.phdrs.size(); i++) {
    const Phdr<E> &ph = r.phdrs[i];
    if (ph.p_type == PT_GNU_RELRO && uint64_t(ph.p_vaddr) <= dyn &&
        dyn - uint64_t(ph.p_vaddr) < uint64_t(ph.p_memsz))
      return true;
  }
  return false;
}

}  // namespace

template <typename E>
void apply_keep_gnu(View<E> &r, Sink &sink, const ConvertPlan &plan) {
  const KeepGnuPlan &keep = *plan.keep;
  const Dyn<E> *gnu_entry = gnu_hash_entry<E>(r.img);
  const GnuStyleHash *g =
      gnu_entry ? gnu_style_hash<E>(r.img, SHT_NULL, typename E::Sint(gnu_entry->d_tag)) : nullptr;
  if (!r.sectionless()) append_section_header(r, plan);
  sink.progress("** Keep the GNU hash table: DT_HASH joins %s.\n",
                g ? g->tag_name : "DT_GNU_HASH");
  if (keep.moved) {
    sink.progress("** No spare dynamic entry: the dynamic array moves behind the "
                  "new table.\n");
    // The new data is writable and PT_GNU_RELRO keeps its range.
    if (dynamic_in_relro(r))
      sink.progress("** The moved dynamic array is outside PT_GNU_RELRO: it stays "
                    "writable while the library is loaded.\n");
    move_dynamic_array(r, *keep.moved);
  }
  // Tagged now, so that the array reads on past it; the conversion sets
  // its value with the table.
  r.dynamic[keep.hash_dyn].d_tag = typename E::Sint(DT_HASH);
  r.count_used_entries();
}

#define INSTANTIATE(E) \
  template bool finds_own_dynamic<E>(const View<E> &); \
  template Fault plan_keep_gnu<E>(const View<E> &, const TablePlan &, KeepGnuPlan &); \
  template Fault place_keep_gnu<E>(const View<E> &, ConvertPlan &, uint64_t); \
  template void apply_keep_gnu<E>(View<E> &, Sink &, const ConvertPlan &);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
