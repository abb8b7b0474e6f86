// One run of the tool over an image, in the order a user expects: the
// listing alone, or a conversion when the library has a GNU hash table,
// followed by -r or by the rename and its rebuild.
#include "core/run.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "core/escape.h"
#include "core/hash.h"
#include "core/rename.h"
#include "core/report.h"
#include "core/verify.h"

namespace tovrin {
namespace {

// --check: looks every defined dynamic symbol up through each hash table,
// as a loader does, and prints a line per table and per section header
// that disagrees with its table.  `passed`: every table finds every symbol.
template <typename E>
Fault check_tables_of(Image img, Sink &sink, bool &passed) {
  std::vector<TableReport> tables;
  if (Fault f = loader_lookups<E>(img, tables)) return f;
  passed = !tables.empty();
  if (tables.empty())
    sink.answer("no hash table: the dynamic array names neither DT_HASH nor DT_GNU_HASH\n");
  bool sysv = false;
  for (const TableReport &t : tables) {
    std::string line = format("%s hash table: nbucket %" PRIu64 ", %" PRIu64 " of %"
                                    PRIu64 " defined symbols found",
                                    t.kind.c_str(), t.nbucket, t.found, t.defined);
    sysv |= t.tag == "DT_HASH";
    if (t.found != t.defined) {
      passed = false;
      line += "; missing:";
      for (const MissingSymbol &m : t.missing) line += " '" + m.name + "'";
      if (t.defined - t.found > t.missing.size()) line += " ...";
    }
    sink.answer("%s\n", line.c_str());
  }
  // What a loader that reads only DT_HASH can do with the file is the
  // question this answers.
  if (!tables.empty() && !sysv) {
    passed = false;
    sink.answer("no SysV hash table (DT_HASH): loaders that read only DT_HASH "
                "cannot look its symbols up\n");
  }
  std::vector<std::string> problems;
  header_disagreements<E>(img, problems);
  for (const std::string &p : problems) sink.answer("warning: %s\n", p.c_str());
  return {};
}

// Without section headers, what the dynamic array names in their place:
// the SysV table and, for a rename, the names and version indexes.
template <typename E, typename F>
void edited_without_sections(const View<E> &v, bool renaming, F add) {
  if (std::optional<uint64_t> off = v.sysv_table())
    add(*off, sysv_words<E>(v.img, *off).size_bytes());
  if (!renaming) return;
  add(v.file_offset(v.dynstr.data()), v.dynstr.size());
  if (const Dyn<E> *d = v.entry(DT_VERSYM))
    if (std::optional<uint64_t> off = v.offset_at(d->d_val, 2 * v.dynsym.size()))
      add(*off, 2 * v.dynsym.size());
}

// The file bytes that an edit may change, as input offsets and lengths:
// the ELF header and program headers (segment sizes, a new PT_LOAD), the
// dynamic array, the SysV table (refilled), the section headers (one more
// when the GNU table is kept), section names and .symtab and, for a
// rename, the names and version indexes.
template <typename E>
std::vector<AddrRange> edited_in_file(const View<E> &v, bool renaming, bool keep_gnu) {
  std::vector<AddrRange> r;
  auto add = [&](uint64_t off, uint64_t len) {
    if (len) r.push_back({off, len > ~0ull - off ? ~0ull : off + len});
  };
  const Ehdr<E> &eh = *v.eh;
  add(0, sizeof(Ehdr<E>));
  add(eh.e_phoff, v.phdrs.size() * eh.e_phentsize);
  if (!v.sectionless()) add(eh.e_shoff, (v.shdrs.size() + keep_gnu) * eh.e_shentsize);
  for (uint64_t i = 0; i < v.phdrs.size(); i++)
    if (v.phdrs[i].p_type == PT_DYNAMIC) {
      add(v.phdrs[i].p_offset, v.phdrs[i].p_filesz);
      break;
    }
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    uint32_t t = sh.sh_type;
    bool wanted = t == SHT_HASH || t == SHT_SYMTAB || i == v.shstrndx() ||
                  (renaming && (t == SHT_STRTAB || t == SHT_GNU_versym));
    if (!wanted || t == SHT_NOBITS) continue;
    // A SysV table is refilled as long as its own words say, whatever
    // sh_size says.
    uint64_t words = t == SHT_HASH ? sysv_words<E>(v.img, sh.sh_offset).size_bytes() : 0;
    add(sh.sh_offset, std::max<uint64_t>(sh.sh_size, words));
  }
  if (v.sectionless()) edited_without_sections(v, renaming, add);
  return r;
}

// The loaded bytes that an edit may change: those file bytes at every
// address that any PT_LOAD maps them at.  Every other loaded byte must be
// at its address unchanged afterwards.
template <typename E>
std::vector<AddrRange> meant_to_change(const View<E> &v, const std::vector<AddrRange> &file) {
  std::vector<AddrRange> r;
  for (const AddrRange &f : file)
    for (uint64_t i = 0; i < v.phdrs.size(); i++) {
      const Phdr<E> &ph = v.phdrs[i];
      uint64_t lo = ph.p_offset, hi = lo + uint64_t(ph.p_filesz);
      if (ph.p_type != PT_LOAD || hi < lo || f.lo >= hi || f.hi <= lo) continue;
      uint64_t a = std::max(f.lo, lo), b = std::min(f.hi, hi);
      r.push_back({uint64_t(ph.p_vaddr) + (a - lo), uint64_t(ph.p_vaddr) + (b - lo)});
    }
  return r;
}

// How the result holds the input: as planned, or where it was.
template <typename E>
Layout layout_of(const Ctx<E> &ctx) {
  return ctx.plan ? ctx.plan->layout : Layout::same(ctx.input.size);
}

// In the result: where the bytes an edit may change went, and the new
// data (the table, a moved dynamic array or program header table, and the
// longer section header table).
template <typename E>
std::vector<AddrRange> edited_in_result(const Ctx<E> &ctx, const std::vector<AddrRange> &in_file) {
  const Layout l = layout_of(ctx);
  std::vector<AddrRange> r;
  for (const AddrRange &f : in_file) r.push_back({l.moved(f.lo), l.moved(f.lo) + (f.hi - f.lo)});
  const ConvertPlan *p = ctx.plan ? &*ctx.plan : nullptr;
  if (p && p->tables.new_table()) r.push_back({p->data.data_off.v, p->data.end.v});
  if (p && p->keep && !ctx.in.sectionless()) {
    uint64_t es = ctx.in.eh->e_shentsize;
    r.push_back({p->keep->shoff.v, p->keep->shoff.v + (ctx.in.shdrs.size() + 1) * es});
  }
  return r;
}

// A library whose dynamic array names a GNU-style table and no DT_HASH, and
// whose section headers do not describe that table: a loader that reads only
// DT_HASH cannot use it, and the conversion, which goes by the section
// headers where there are any, cannot give it a table.  (A converted library
// keeps its DT_GNU_HASH beside DT_HASH, under a retired section.)
template <typename E>
Fault unreadable_gnu_table(Image in) {
  if (dynamic_entry<E>(in, DT_HASH)) return {};
  const Dyn<E> *d = gnu_hash_entry<E>(in);
  const GnuStyleHash *g = d ? gnu_style_hash<E>(in, SHT_NULL, typename E::Sint(d->d_tag)) : nullptr;
  const Ehdr<E> *eh = ehdr<E>(in);
  if (!g || !eh || shnum<E>(in) == 0) return {};
  return fault("has %s but no section of its type: cannot convert it", g->tag_name);
}

// Whether the table DT_HASH names finds every defined dynamic symbol, as a
// loader that reads only DT_HASH looks them up.  An image a loader could
// not read that way is not known to work.
template <typename E>
bool sysv_finds_every_symbol(Image in) {
  std::vector<TableReport> tables;
  if (loader_lookups<E>(in, tables)) return false;
  for (const TableReport &t : tables)
    if (t.tag == "DT_HASH") return t.found == t.defined;
  return false;
}

// The listing reads what it can of any ELF file; --check reads the file as
// a loader does.  Neither changes anything.
template <typename E>
Fault answer(Ctx<E> &ctx) {
  if (ctx.opts.mode == Mode::List) {
    list_headers<E>(ctx.input, ctx.sink);
    return {};
  }
  return check_tables_of<E>(ctx.input, ctx.sink, ctx.passed);
}

// Plan: only the conversion moves bytes, so only it needs a plan.  -r and
// the rename prove their own preconditions before they write, and write
// into the new output only.  False: there is nothing to do.
template <typename E>
Fault plan(Ctx<E> &ctx, bool &work) {
  Image in = ctx.input;
  // Without sound header tables a default run could not even tell whether
  // the file has a GNU hash table; say so rather than do nothing.
  if (Fault f = view_tables<E>(in, ctx.in)) return f;
  bool convert = has_gnu_hash<E>(in);
  // A library with both tables works already when its SysV table finds
  // every symbol: a default run leaves it byte for byte as it is.
  if (convert && ctx.opts.mode == Mode::Convert && sysv_finds_every_symbol<E>(in))
    convert = false;
  work = convert || ctx.opts.mode != Mode::Convert;
  if (!convert && !work) return unreadable_gnu_table<E>(in);
  // Without section headers even the bytes an edit may change are known
  // only through the dynamic array.
  if (convert || ctx.in.sectionless())
    if (Fault f = view_dynamic<E>(ctx.in)) return f;
  if (convert) {
    ctx.plan.emplace();
    bool both = ctx.in.has_sysv_table();
    ctx.sink.progress(both ? "** Find GNU style hash beside a SysV one, rebuild the SysV one.\n"
                           : "** Find GNU style hash, convert to SysV.\n");
    if (Fault f = plan_conversion<E>(ctx.in, ctx.opts.keep_gnu, *ctx.plan)) return f;
  }
  return check_views_agree<E>(in);
}

// The output, laid out as planned, and the input's view moved into it.
template <typename E>
Fault build_result(Ctx<E> &ctx) {
  Layout layout = layout_of(ctx);
  if (Fault f = ctx.make_output(ctx.out)) return f;
  Image res;
  if (Fault f = ctx.out->build(layout, res)) return f;
  ctx.result = ctx.in.moved_to(res, layout);
  return {};
}

// The edits, in the result.  A rename that finds no function of the name
// is refused: the user asked for an edit that cannot be made.
template <typename E>
Fault edit(Ctx<E> &ctx) {
  if (ctx.plan) apply_conversion<E>(ctx.result, ctx.sink, *ctx.plan);
  if (ctx.opts.mode == Mode::Rehash) return rehash<E>(ctx.result, ctx.sink);
  if (ctx.opts.mode == Mode::Rename) {
    bool renamed = false;
    if (Fault f = rename_func<E>(ctx.result, ctx.sink, ctx.opts.from, ctx.opts.to, renamed))
      return f;
    if (!renamed)
      return fault("no dynamic function '%s' to rename; nothing written",
                   escape_name(ctx.opts.from).c_str());
    return rehash<E>(ctx.result, ctx.sink);
  }
  return {};
}

// What the placement did, as the result line says it.
std::string placed(const Placement &p) {
  if (std::holds_alternative<Padding>(p)) return "in the padding behind '.dynstr'";
  if (std::holds_alternative<InSegment>(p)) return "in a gap opened in its segment";
  if (std::holds_alternative<NewSegment>(p)) return "in a new segment";
  return std::get<Tail>(p).writable ? "behind the last segment, in writable memory"
                                     : "behind the last segment";
}

// One line per file that says what the run did (or would do).
template <typename E>
std::string result_line(const Ctx<E> &ctx) {
  std::vector<std::string> parts;
  const ConvertPlan *p = ctx.plan ? &*ctx.plan : nullptr;
  if (p && p->tables.new_table())
    parts.push_back("SysV hash table added " + placed(p->placement) +
                    (p->keep ? ", both hash tables kept" : ""));
  if (ctx.opts.mode == Mode::Rename)
    parts.push_back("'" + escape_name(ctx.opts.from) + "' renamed to '" +
                    escape_name(ctx.opts.to) + "'");
  // A table the conversion added is already full: -r refills it with the
  // same words, which is not a second thing done.
  bool added = p && p->tables.new_table();
  if (!added && (p || ctx.opts.mode != Mode::Convert))
    parts.push_back("SysV hash table rebuilt in place");
  std::string line = ctx.opts.dry_run ? "** Dry run (nothing written): " : "** Done: ";
  for (size_t i = 0; i < parts.size(); i++) line += (i ? ", " : "") + parts[i];
  uint64_t grew = p ? p->layout.new_size - p->layout.old_size : 0;
  if (!grew) return line + "; the file does not grow.\n";
  line += "; the file grows by " + std::to_string(grew) + " bytes";
  if (auto *t = p ? std::get_if<Tail>(&p->placement) : nullptr)
    line += ", " + std::to_string(t->bss_written) + " of them its bss";
  return line + ".\n";
}

// A default run on a library without a GNU hash table.  With -o the
// output is a copy of the input all the same, so that a script can go on
// with it.
template <typename E>
Fault nothing_to_do(Ctx<E> &ctx) {
  // A dry run asks all the same whether the copy could be written.
  if (ctx.opts.output) {
    if (Fault f = build_result(ctx)) return f;
    // A plain copy: nothing of it is written again.
    if (ctx.out->copied_by_kernel()) ctx.out->write_only({});
  }
  const char *why = !ctx.in.has_sysv_table() ? "the library has no GNU hash table"
                    : has_gnu_hash<E>(ctx.input)
                        ? "the library already has a SysV hash table that finds every symbol"
                        : "the library already has a SysV hash table";
  ctx.sink.progress("** Nothing to do: %s.\n", why);
  if (Fault f = ctx.sink.print_held()) return f;
  return ctx.out ? ctx.out->commit() : Fault{};
}

// For a result the kernel copied: what the check samples and compares in
// full, and the only pages the new file gets written, those that hold what
// the edit may change.
template <typename E>
void copy_check_for(Ctx<E> &ctx, const std::vector<AddrRange> &in_file, Copied &copied) {
  copied.layout = layout_of(ctx);
  copied.edited = edited_in_result(ctx, in_file);
  copied.page = kMinPage;
  copied.written.assign(ctx.result.img.size / kMinPage + 1, false);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const AddrRange &e : copied.edited) {
    for (uint64_t k = e.lo / kMinPage; k * kMinPage < e.hi && k < copied.written.size(); k++)
      copied.written[k] = true;
    ranges.emplace_back(e.lo, e.hi);
  }
  ctx.out->write_only(ranges);
}

// The result is checked as a loader reads it; what the run says describes
// a verified result, and once it is said, and only then, the result is
// installed.
template <typename E>
Fault verify_and_install(Ctx<E> &ctx) {
  bool keep = ctx.plan && ctx.plan->keep;
  std::vector<AddrRange> in_file = edited_in_file<E>(ctx.in, ctx.opts.mode == Mode::Rename, keep);
  std::vector<AddrRange> changed = meant_to_change<E>(ctx.in, in_file);
  Copied copied;
  bool by_kernel = ctx.out->copied_by_kernel();
  if (by_kernel) copy_check_for(ctx, in_file, copied);
  if (Fault f = verify_result<E>(ctx.input, ctx.result.img, changed,
                                 by_kernel ? &copied : nullptr)) {
    f.unsound = !check_input<E>(ctx.input);
    return f;
  }
  ctx.sink.progress("%s", result_line(ctx).c_str());
  if (ctx.opts.batch) {
    if (Fault f = ctx.out->stage()) return f;
    if (ctx.out->staged()) return {};
  }
  if (Fault f = ctx.sink.print_held()) return f;
  return ctx.out->commit();
}

template <typename E>
Fault run_steps(Ctx<E> &ctx) {
  if (ctx.opts.mode == Mode::List || ctx.opts.mode == Mode::Check) return answer(ctx);
  bool work = false;
  if (Fault f = plan(ctx, work)) return f;
  if (!work) return nothing_to_do(ctx);
  if (Fault f = build_result(ctx)) return f;
  if (Fault f = edit(ctx)) return f;
  return verify_and_install(ctx);
}

}  // namespace

template <typename E>
Fault run(Ctx<E> &ctx) {
  Fault f = run_steps<E>(ctx);
  if (f) ctx.sink.drop_held();  // the work those lines describe is not done
  return f;
}

Fault run_image(const Options &opts, Sink &sink, Image input,
                const OutputFactory &make_output, bool &passed,
                std::unique_ptr<Output> &out) {
  Fault f = opts.mode == Mode::List ? check_elf_ident(input) : check_elf_header(input);
  if (f) return f;
  return with_target(input, [&](auto target) {
    using E = decltype(target);
    Ctx<E> ctx{opts, sink, input, make_output};
    Fault r = run<E>(ctx);
    passed = ctx.passed;
    out = std::move(ctx.out);
    return r;
  });
}

#define INSTANTIATE(E) \
  template Fault run<E>(Ctx<E> &);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
