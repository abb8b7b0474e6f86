// One run of the tool over an image, in the order a user expects: the
// listing alone, or a conversion when the library has a GNU hash table,
// followed by -r or by the rename and its rebuild.
#include "run.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "check.h"
#include "verify.h"

namespace tovrin {
namespace {

// The loaded bytes that an edit may change: the ELF header and program
// headers (segment sizes, a new PT_LOAD), the dynamic array, the SysV table
// (refilled) and, for a rename, the names and version indexes.  Every other
// loaded byte must be at its address unchanged afterwards.
template <typename E>
std::vector<AddrRange> meant_to_change(Image in, bool renaming) {
  std::vector<AddrRange> r;
  auto add_file = [&](uint64_t off, uint64_t len) {
    uint64_t a = address_of<E>(in, off);
    if (a != ~0ull && len) r.push_back({a, a + len});
  };
  Ehdr<E> *eh = ehdr<E>(in);
  add_file(0, sizeof(Ehdr<E>));
  add_file(eh->e_phoff, uint64_t(eh->e_phnum) * eh->e_phentsize);
  if (Phdr<E> *dyn = first_phdr_of_type<E>(in, PT_DYNAMIC))
    r.push_back({uint64_t(dyn->p_vaddr), uint64_t(dyn->p_vaddr) + dyn->p_filesz});
  for (uint64_t i = 0; i < shnum<E>(in); i++) {
    Shdr<E> *sh = elf_get_shdr<E>(in, i);
    bool wanted = sh->sh_type == SHT_HASH ||
                  (renaming && (sh->sh_type == SHT_STRTAB ||
                                sh->sh_type == SHT_GNU_versym));
    if (wanted && (uint64_t(sh->sh_flags) & SHF_ALLOC))
      r.push_back({uint64_t(sh->sh_addr), uint64_t(sh->sh_addr) + sh->sh_size});
  }
  return r;
}

}  // namespace

template <typename E>
Fault run(const Options &opts, Image in, const OutputFactory &make_output) {
  if (opts.list) {
    tovrin_listcontent<E>(in);
    return {};
  }
  // Without sound header tables a default run could not even tell whether
  // the file has a GNU hash table; say so rather than do nothing.
  if (Fault f = check_tables<E>(in)) return f;

  // Plan: only the conversion moves bytes, so only it needs a plan.  -r and
  // the rename prove their own preconditions before they write, and write
  // into the new output only.
  bool convert = has_gnuhash<E>(in);
  ConvertPlan plan;
  if (convert) {
    if (Fault f = tovrin_compute_gap<E>(in, plan)) return f;
  } else if (!opts.rehash && !opts.from) {
    return {};
  }
  Layout layout{in.size, in.size, 0, in.size};
  if (convert) layout = {plan.old_size, plan.breakpoint, plan.gap, plan.new_size};

  std::unique_ptr<Output> out;
  if (Fault f = make_output(out)) return f;
  Image res;
  if (Fault f = out->build(layout, res)) return f;

  bool edited = convert;
  if (convert) {
    if (Fault f = convert_gnu_to_sysv<E>(res, plan)) return f;
  }
  if (opts.rehash) {
    if (Fault f = rehash<E>(res)) return f;
    edited = true;
  } else if (opts.from) {
    int renamed = 0;
    if (Fault f = rename_func<E>(res, opts.from, opts.to, renamed)) return f;
    if (renamed) {
      if (Fault f = rehash<E>(res)) return f;
      edited = true;
    }
  }
  // Nothing changed: the output is discarded and the file stays as it is.
  if (!edited) return {};

  if (Fault f = verify_result<E>(in, res, meant_to_change<E>(in, opts.from))) {
    f.unsound = !check_input<E>(in);
    return f;
  }
  return out->commit();
}

template <typename E>
Fault tovrin_check(Image img, bool &passed) {
  std::vector<TableReport> tables;
  if (Fault f = loader_lookups<E>(img, tables)) return f;
  passed = !tables.empty();
  if (tables.empty())
    puts("no hash table: the dynamic array names neither DT_HASH nor DT_GNU_HASH");
  for (const TableReport &t : tables) {
    printf("%s hash table: nbucket %" PRIu64 ", %" PRIu64 " of %" PRIu64
           " defined symbols found", t.kind.c_str(), t.nbucket, t.found,
           t.defined);
    if (t.found != t.defined) {
      passed = false;
      printf("; missing:");
      for (const MissingSymbol &m : t.missing) printf(" '%s'", m.name.c_str());
      if (t.defined - t.found > t.missing.size()) printf(" ...");
    }
    putchar('\n');
  }
  std::vector<std::string> problems;
  header_disagreements<E>(img, problems);
  for (const std::string &p : problems) printf("warning: %s\n", p.c_str());
  return {};
}

template Fault run<Elf64>(const Options &, Image, const OutputFactory &);
template Fault run<Elf32>(const Options &, Image, const OutputFactory &);
template Fault tovrin_check<Elf64>(Image, bool &);
template Fault tovrin_check<Elf32>(Image, bool &);

}  // namespace tovrin
