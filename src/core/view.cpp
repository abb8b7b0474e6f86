// The checked view: the checks that prove what every edit reads and
// writes, and the spans they prove, built once per image.
#include <cinttypes>
#include <cstdio>

#include "core/view.h"
#include "core/verify.h"

namespace tovrin {
namespace {

// A section's bytes lie inside the image.
template <typename E>
Fault check_section_in_file(const View<E> &v, const Shdr<E> &sh) {
  // The size goes in as a count of single bytes, so the whole range from the offset is tested, not
  // just its start.
  if (!at<uint8_t>(v.img, sh.sh_offset, sh.sh_size))
    return fault("section [%" PRIu64 "] '%s': offset 0x%" PRIx64
                 " size 0x%" PRIx64 " lies outside the file",
                 v.shdrs.index_of(sh), v.name_or_unknown(sh).c_str(),
                 uint64_t(sh.sh_offset), uint64_t(sh.sh_size));
  return {};
}

// Takes the first SHT_DYNSYM section and follows its sh_link to the string table, then tests
// record size, file range and names in that order, since each step relies on the one before. The
// section index goes back through `dynsym_idx`.
template <typename E>
Fault check_dynsym(const View<E> &v, uint64_t &dynsym_idx) {
  const Shdr<E> *dynsym = v.section_of_type(SHT_DYNSYM);
  if (!dynsym) return fixed_message("cannot find _DYNSYM section.\n");
  uint64_t link = dynsym->sh_link;
  // Table's operator[] has no bounds test, so the link must be compared with the section count
  // before it is used as an index.
  if (link >= v.shdrs.size() || v.shdrs[link].sh_type != SHT_STRTAB)
    return fixed_message(
        "cannot find section with name '.dynstr' and type 'STRTAB'.\n");
  const Shdr<E> &dynstr = v.shdrs[link];

  // The index is handed out before the remaining checks have run, so it may be used only when no
  // fault comes back.
  uint64_t idx = dynsym_idx = v.shdrs.index_of(*dynsym);
  uint64_t entsize = dynsym->sh_entsize, size = dynsym->sh_size;
  // The spans step by sizeof(Sym<E>), 24 bytes for ELF64 and 16 for ELF32, so any other record
  // size would misplace every symbol after the first. This also refuses 0, which the remainder
  // below would divide by.
  if (entsize != sizeof(Sym<E>))
    return fault("section [%" PRIu64 "] '.dynsym': sh_entsize %" PRIu64
                 " is not the symbol size %zu",
                 idx, entsize, sizeof(Sym<E>));
  // For ELF64, 96 bytes are four whole symbols, while 100 leave a remainder of 4 and are refused.
  if (size % entsize)
    return fault("section [%" PRIu64 "] '.dynsym': sh_size %" PRIu64
                 " is not a multiple of sh_entsize %" PRIu64,
                 idx, size, entsize);
  if (Fault f = check_section_in_file(v, *dynsym)) return f;
  if (Fault f = check_section_in_file(v, dynstr)) return f;

  Sym<E> *syms = at<Sym<E>>(v.img, dynsym->sh_offset, symbol_count<E>(dynsym));
  // View::sym_name adds st_name to the start of the names without any test; it depends on this
  // loop having passed for every symbol.
  for (uint64_t i = 0; i < symbol_count<E>(dynsym); i++)
    if (!cstr_in(v.img, dynstr.sh_offset, dynstr.sh_size, syms[i].st_name))
      return fault("symbol %" PRIu64 ": name offset 0x%x does not end inside "
                   "section [%u] '.dynstr'",
                   i, unsigned(syms[i].st_name), unsigned(link));
  return {};
}

// Accepts only an array that ends: a DT_NULL must turn up within the first PT_DYNAMIC's file data.
template <typename E>
Fault check_dynamic(const View<E> &v) {
  const Phdr<E> *ph = nullptr;
  // Stops at the first match, as View::dynamic_phdr does, so the segment checked here is the one
  // used later.
  for (uint64_t i = 0; i < v.phdrs.size() && !ph; i++)
    if (v.phdrs[i].p_type == PT_DYNAMIC) ph = &v.phdrs[i];
  if (!ph) return fault("no PT_DYNAMIC segment");
  // The division rounds down, so a partial record at the end is ignored: 40 bytes in ELF64 give
  // two 16-byte entries.
  uint64_t n = uint64_t(ph->p_filesz) / sizeof(Dyn<E>);
  Dyn<E> *dyn = at<Dyn<E>>(v.img, ph->p_offset, n);
  if (!dyn)
    return fault("PT_DYNAMIC at 0x%" PRIx64 " (0x%" PRIx64
                 " bytes) lies outside the file",
                 uint64_t(ph->p_offset), uint64_t(ph->p_filesz));
  // A segment too small for one entry never enters the loop and ends in the fault below.
  for (uint64_t i = 0; i < n; i++)
    if (typename E::Sint(dyn[i].d_tag) == DT_NULL) return {};
  return fault("dynamic array at 0x%" PRIx64 " has no DT_NULL inside its "
               "%" PRIu64 " bytes", uint64_t(ph->p_offset),
               uint64_t(ph->p_filesz));
}

}  // namespace

namespace {

// A GNU-style table beside the SysV one must keep its bytes when the SysV
// one is refilled: its section's, or as the dynamic array finds it.
template <typename E>
Region gnu_table_region(const View<E> &v) {
  if (!v.sectionless()) {
    const Shdr<E> *gnu = gnu_hash_section<E>(v.img);
    return {"GNU hash table", gnu ? uint64_t(gnu->sh_offset) : 0,
            gnu ? uint64_t(gnu->sh_size) : 0};
  }
  DynamicTables t;
  // A fault from dynamic_tables is not passed on. It gives an empty region, just as a library with
  // no GNU-style table does.
  bool known = !dynamic_tables<E>(v.img, t) && t.has_gnu;
  return {"GNU hash table", known ? t.gnu : 0, known ? t.gnu_size : 0};
}

}  // namespace

// Needs a view that view_dynamic has filled: with `dynsym` still empty, nsyms would be 0 and the
// test for room in the chain would pass for any table.
template <typename E>
Fault check_sysv_table(const View<E> &v, uint64_t off, const std::string &what) {
  uint64_t nsyms = v.dynsym.size();
  // Only the two leading words are proven at first, because the table's full length is known only
  // once they have been read.
  const HashWord<E> *words = at<HashWord<E>>(v.img, off, 2);
  if (!words)
    return fault("%s: offset 0x%" PRIx64 " lies outside the file", what.c_str(), off);
  uint64_t nbucket = words[0], nchain = words[1];
  // A SysV lookup takes the hash modulo nbucket, so zero buckets would mean a division by zero.
  if (nbucket == 0) return fault("%s: nbucket is 0", what.c_str());
  // Limiting both counts to 32 bits first keeps 2 + nbucket + nchain from wrapping around in 64
  // bits. With 3 buckets and 5 chain entries the table is 10 words long.
  if (nbucket > UINT32_MAX || nchain > UINT32_MAX ||
      !at<HashWord<E>>(v.img, off, 2 + nbucket + nchain))
    return fault("%s: table of %" PRIu64 " buckets and %" PRIu64
                 " chain entries runs past the file", what.c_str(), nbucket, nchain);
  // The chain is indexed by symbol number, so it needs an entry for each symbol; a longer chain is
  // accepted.
  if (nsyms > nchain)
    return fault("%s: nchain %" PRIu64 " is less than the %" PRIu64
                 " dynamic symbols", what.c_str(), nchain, nsyms);
  const Ehdr<E> &eh = *v.eh;
  return check_disjoint({
      gnu_table_region(v),
      {"SysV hash table", off, sizeof(HashWord<E>) * (2 + nbucket + nchain)},
      {"ELF header", 0, sizeof(Ehdr<E>)},
      {"section header table", eh.e_shoff, v.shdrs.size() * eh.e_shentsize},
      {".dynsym", v.file_offset(v.dynsym.data()), v.dynsym.size_bytes()},
      {".dynstr", v.file_offset(v.dynstr.data()), v.dynstr.size()},
  }, v.img.size);
}

// Only the section's offset is used. The table's length comes from its own leading words, not from
// sh_size.
template <typename E>
Fault check_sysv_table(const View<E> &v, const Shdr<E> &hash) {
  std::string what = format("section [%" PRIu64 "] '%s'", v.shdrs.index_of(hash),
                            v.name_or_unknown(hash).c_str());
  return check_sysv_table<E>(v, hash.sh_offset, what);
}

template <typename E>
Fault check_sysv_table(const View<E> &v, const char *why) {
  if (!v.sectionless()) {
    const Shdr<E> *hash = v.section_of_type(SHT_HASH);
    if (!hash) return fault("no SysV hash table (SHT_HASH section) %s", why);
    return check_sysv_table<E>(v, *hash);
  }
  // sysv_table gives null both when DT_HASH is absent and when its address maps to no file data;
  // the second lookup of the entry tells the two apart for the message.
  std::optional<uint64_t> off = v.sysv_table();
  if (!off) {
    const Dyn<E> *d = v.entry(DT_HASH);
    if (!d) return fault("no SysV hash table (DT_HASH) %s", why);
    return fault("DT_HASH 0x%" PRIx64 " is not inside a PT_LOAD's file data",
                 uint64_t(d->d_val));
  }
  return check_sysv_table<E>(v, *off, "DT_HASH's table");
}

template <typename E>
Fault view_tables(Image img, View<E> &v) {
  // Clearing the view also clears `dynamic_checked`, so view_dynamic will run its checks for this
  // image.
  v = View<E>{};
  v.img = img;
  if (Fault f = check_tables<E>(img)) return f;
  v.eh = ehdr<E>(img);
  if (!v.eh) return fault("truncated ELF header (%" PRIu64 " bytes)", img.size);
  // check_tables has proven both tables inside the image when they have
  // entries; an empty table is given no base.
  if (uint64_t n = phnum<E>(img))
    v.phdrs = {img.data + uint64_t(v.eh->e_phoff), n, v.eh->e_phentsize};
  // With no section headers the count stays 0, which is what View::sectionless tests.
  if (uint64_t n = shnum<E>(img))
    v.shdrs = {img.data + uint64_t(v.eh->e_shoff), n, v.eh->e_shentsize};
  // A name is looked up in the section-name table only inside it.
  if (uint64_t k = shstrndx<E>(img); k < v.shdrs.size())
    if (char *names = at<char>(img, v.shdrs[k].sh_offset, v.shdrs[k].sh_size))
      v.section_names = {names, size_t(v.shdrs[k].sh_size)};
  return {};
}

namespace {

// The symbols and names of a library without section headers, where a
// loader finds them; records must be as long as the target's symbol, since
// the edits index them so, and every name must end inside the names.
template <typename E>
Fault view_dynamic_tables(View<E> &v) {
  DynamicTables t;
  if (Fault f = dynamic_tables<E>(v.img, t)) return f;
  // dynamic_tables reports the record size it found, and the spans below can step only by
  // sizeof(Sym<E>).
  if (t.syment != sizeof(Sym<E>))
    return fault("DT_SYMENT %" PRIu64 " is not the symbol size %zu", t.syment, sizeof(Sym<E>));
  Sym<E> *syms = at<Sym<E>>(v.img, t.symtab, t.nsyms);
  char *strs = at<char>(v.img, t.strtab, t.strsz);
  if ((t.nsyms && !syms) || (t.strsz && !strs))
    return fault("the checked tables are not where the checks found them");
  for (uint64_t i = 0; i < t.nsyms; i++)
    if (!cstr_in(v.img, t.strtab, t.strsz, syms[i].st_name))
      return fault("symbol %" PRIu64 ": name offset 0x%x does not end inside DT_STRSZ (0x%" PRIx64
                   ")", i, unsigned(syms[i].st_name), t.strsz);
  // Both spans are set only after every name has passed, so a fault above leaves them empty.
  v.dynsym = {syms, size_t(t.nsyms)};
  v.dynstr = {strs, size_t(t.strsz)};
  return {};
}

}  // namespace

template <typename E>
Fault view_dynamic(View<E> &v) {
  if (v.dynamic_checked) return {};
  if (v.sectionless()) {
    // This must come first: dynamic_phdr returns the last program header when none is PT_DYNAMIC,
    // and the pointer made from its offset is not tested below.
    if (Fault f = check_dynamic(v)) return f;
    Phdr<E> &ph = v.dynamic_phdr();
    uint64_t ndyn = uint64_t(ph.p_filesz) / sizeof(Dyn<E>);
    v.dynamic = {at<Dyn<E>>(v.img, ph.p_offset, ndyn), size_t(ndyn)};
    // View::entry searches only the first `dyn_used` entries, so it finds nothing until they are
    // counted, and the count needs `dynamic` to be set.
    v.count_used_entries();
    if (Fault f = view_dynamic_tables(v)) return f;
    // Set last, so that after a fault the next call runs the checks again.
    v.dynamic_checked = true;
    return {};
  }
  Image img = v.img;
  uint64_t idx = 0;
  if (Fault f = check_dynsym(v, idx)) return f;
  if (Fault f = check_dynamic(v)) return f;
  // Neither index is tested here, because check_dynsym has already proven both to be in range.
  Shdr<E> *dynsym = &v.shdrs[idx], *dynstr = &v.shdrs[uint64_t(dynsym->sh_link)];
  v.dynsym_idx = idx;
  v.dynstr_idx = dynsym->sh_link;
  uint64_t n = symbol_count<E>(dynsym);
  Sym<E> *syms = at<Sym<E>>(img, dynsym->sh_offset, n);
  char *strs = at<char>(img, dynstr->sh_offset, dynstr->sh_size);
  Phdr<E> *ph = phdr_of_type<E>(img, PT_DYNAMIC);
  uint64_t ndyn = ph ? uint64_t(ph->p_filesz) / sizeof(Dyn<E>) : 0;
  Dyn<E> *dyn = ph ? at<Dyn<E>>(img, ph->p_offset, ndyn) : nullptr;
  // The checks above have proven each of these; a null here is a bug.
  if ((n && !syms) || (dynstr->sh_size && !strs) || !dyn)
    return fault("the checked tables are not where the checks found them");
  v.dynsym = {syms, size_t(n)};
  v.dynstr = {strs, size_t(dynstr->sh_size)};
  v.dynamic = {dyn, size_t(ndyn)};
  v.count_used_entries();
  v.dynamic_checked = true;
  return {};
}

// The templates are only declared in view.h and defined here, so other source files can link to
// them only for the targets instantiated below.
#define INSTANTIATE(E) \
  template Fault check_sysv_table<E>(const View<E> &, uint64_t, const std::string &); \
  template Fault check_sysv_table<E>(const View<E> &, const Shdr<E> &); \
  template Fault check_sysv_table<E>(const View<E> &, const char *); \
  template Fault view_tables<E>(Image, View<E> &); \
  template Fault view_dynamic<E>(View<E> &);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
