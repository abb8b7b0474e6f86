// One run of the tool over an image, in the order a user expects: the
// listing alone, or a conversion when the library has a GNU hash table,
// followed by -r or by the rename and its rebuild.
#include "run.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "hash.h"
#include "report.h"
#include "verify.h"

namespace tovrin {
namespace {

// The loaded bytes that an edit may change: the ELF header and program
// headers (segment sizes, a new PT_LOAD), the dynamic array, the SysV table
// (refilled), the section headers (one more when the GNU table is kept),
// section names and .symtab (which only a damaged file maps) and, for a
// rename, the names and version indexes.  They
// are file bytes: every address that any PT_LOAD maps them at counts.  Every
// other loaded byte must be at its address unchanged afterwards.
template <typename E>
std::vector<AddrRange> meant_to_change(Image in, bool renaming, bool keep_gnu) {
  std::vector<AddrRange> r;
  View<E> v;  // the run has checked the header tables already
  if (view_tables<E>(in, v)) return r;
  auto add = [&](uint64_t off, uint64_t len) {
    for (uint64_t i = 0; i < v.phdrs.size() && len; i++) {
      const Phdr<E> &ph = v.phdrs[i];
      uint64_t lo = ph.p_offset, hi = lo + uint64_t(ph.p_filesz);
      if (ph.p_type != PT_LOAD || hi < lo || off >= hi || off + len <= lo) continue;
      uint64_t a = std::max(off, lo), b = std::min(off + len, hi);
      r.push_back({uint64_t(ph.p_vaddr) + (a - lo), uint64_t(ph.p_vaddr) + (b - lo)});
    }
  };
  const Ehdr<E> &eh = *v.eh;
  add(0, sizeof(Ehdr<E>));
  add(eh.e_phoff, uint64_t(eh.e_phnum) * eh.e_phentsize);
  add(eh.e_shoff, (uint64_t(eh.e_shnum) + keep_gnu) * eh.e_shentsize);
  for (uint64_t i = 0; i < v.phdrs.size(); i++)
    if (v.phdrs[i].p_type == PT_DYNAMIC) {
      add(v.phdrs[i].p_offset, v.phdrs[i].p_filesz);
      break;
    }
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    uint32_t t = sh.sh_type;
    bool wanted = t == SHT_HASH || t == SHT_SYMTAB || i == eh.e_shstrndx ||
                  (renaming && (t == SHT_STRTAB || t == SHT_GNU_versym));
    if (!wanted || t == SHT_NOBITS) continue;
    // A SysV table is refilled as long as its own words say, whatever
    // sh_size says.
    uint64_t words = t == SHT_HASH ? sysv_words<E>(in, sh.sh_offset).size_bytes() : 0;
    add(sh.sh_offset, std::max<uint64_t>(sh.sh_size, words));
  }
  return r;
}

// A library whose dynamic array names a GNU-style table and no DT_HASH, and
// whose section headers do not describe that table: a loader that reads only
// DT_HASH cannot use it, and the conversion, which works through the
// section headers, cannot give it a table.  (A converted library keeps its
// DT_GNU_HASH beside DT_HASH, under a retired section.)
template <typename E>
Fault unreadable_gnu_table(Image in) {
  if (elf_get_dynamic_entry<E>(in, DT_HASH)) return {};
  const Dyn<E> *d = elf_get_gnu_hash_entry<E>(in);
  const GnuStyleHash *g = d ? gnu_style_hash<E>(in, SHT_NULL, typename E::Sint(d->d_tag)) : nullptr;
  const Ehdr<E> *eh = ehdr<E>(in);
  if (!g || !eh) return {};
  const char *tag = g->tag_name;
  if (eh->e_shnum == 0 && eh->e_shoff == 0)
    return fault("has %s but no section headers (as after sstrip): cannot convert it", tag);
  if (eh->e_shnum == 0)
    return fault("has %s but its section count is in section 0 (extended numbering), "
                 "which is not supported: cannot convert it", tag);
  return fault("has %s but no section of its type: cannot convert it", tag);
}

template <typename E>
Fault run_steps(const Options &opts, Image in, const OutputFactory &make_output) {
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
  if (!convert && !opts.rehash && !opts.from)
    if (Fault f = unreadable_gnu_table<E>(in)) return f;
  ConvertPlan plan;
  if (convert) {
    if (Fault f = tovrin_compute_gap<E>(in, plan, opts.keep_gnu)) return f;
  } else if (!opts.rehash && !opts.from) {
    return {};
  }
  if (Fault f = check_views_agree<E>(in)) return f;
  Layout layout{in.size, in.size, 0, in.size};
  if (convert) layout = {plan.old_size, plan.breakpoint.v, plan.gap, plan.new_size};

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
    bool renamed = false;
    if (Fault f = rename_func<E>(res, opts.from, opts.to, renamed)) return f;
    if (renamed) {
      if (Fault f = rehash<E>(res)) return f;
      edited = true;
    }
  }
  // Nothing changed: the output is discarded and the file stays as it is.
  if (!edited) return print_held();

  std::vector<AddrRange> changed = meant_to_change<E>(in, opts.from, plan.keep_gnu);
  if (Fault f = verify_result<E>(in, res, changed)) {
    f.unsound = !check_input<E>(in);
    return f;
  }
  // What the run says describes a verified result; once it is said, and
  // only then, the result is installed.
  if (Fault f = print_held()) return f;
  return out->commit();
}

}  // namespace

template <typename E>
Fault run(const Options &opts, Image in, const OutputFactory &make_output) {
  Fault f = run_steps<E>(opts, in, make_output);
  if (f) drop_held();  // the work those lines describe is not done
  return f;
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
