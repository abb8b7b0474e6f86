// Dynamic function symbol rename (-f OLD -t NEW).
//
// The new name is copied over the old one in place in the dynamic string
// table; the two have the same length, so no size or offset changes.  The
// driver then rebuilds the SysV table for the new name.  Everything the edit
// relies on is proven first, so a refusal leaves the image as it was.
#include "core/rename.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/report.h"

namespace tovrin {

// GNU symbol versioning records (the same layout in both classes).
template <typename E>
struct Verdef {
  U16<E> vd_version, vd_flags, vd_ndx, vd_cnt;
  U32<E> vd_hash, vd_aux, vd_next;
};
template <typename E>
struct Verdaux {
  U32<E> vda_name, vda_next;
};
template <typename E>
struct Verneed {
  U16<E> vn_version, vn_cnt;
  U32<E> vn_file, vn_aux, vn_next;
};
template <typename E>
struct Vernaux {
  U32<E> vna_hash;
  U16<E> vna_flags, vna_other;
  U32<E> vna_name, vna_next;
};
static_assert(sizeof(Verdef<Elf64>) == 20 && sizeof(Verdaux<Elf64>) == 8);
static_assert(sizeof(Verneed<Elf64>) == 16 && sizeof(Vernaux<Elf64>) == 16);

namespace {

// The version index of each symbol: .gnu.version's entries, `step` bytes
// apart, or without section headers DT_VERSYM's, 2 bytes apart.
struct VersionIndexes {
  bool present = false;
  uint64_t off = 0, step = 2;
  std::string what;  // for messages
};

// The version entry of symbol `i`, or null when it lies outside the image.
// The caller has refused a step of 0.
template <typename E>
U16<E> *versym_entry(Image img, const VersionIndexes &vs, uint64_t i) {
  uint64_t off = vs.off, step = vs.step;
  if (off > img.size || img.size - off < sizeof(U16<E>)) return nullptr;
  if (i > (img.size - off - sizeof(U16<E>)) / step) return nullptr;
  return at<U16<E>>(img, off + i * step);
}

// What the copy of `len` bytes of `to` over the string table at `at_off`
// does to other strings of the same table.
struct Copy {
  Sink &sink;
  Image img;
  uint64_t tab, tab_size;  // the string table in the image
  uint64_t at_off;         // where the renamed name starts in it
  const char *from, *to;
  uint64_t len;

  // The string at table offset `s`, or null when it does not end inside.
  const char *str(uint64_t s) const { return cstr_in(img, tab, tab_size, s); }

  // The byte at table offset `p` once the copy is done.
  char after(uint64_t p, const char *s, uint64_t s_off) const {
    return p >= at_off && p < at_off + len ? to[p - at_off] : s[p - s_off];
  }

  // Whether the string at offset `s` reads differently after the copy.  A
  // string that overlaps the copied bytes either starts inside them or runs
  // into them up to the renamed name's NUL, which stays where it is.
  bool changes(uint64_t s) const {
    const char *old = str(s);
    if (!old) return false;
    uint64_t end = s + strlen(old);
    for (uint64_t p = s > at_off ? s : at_off; p < end && p < at_off + len; p++)
      if (after(p, old, s) != old[p - s]) return true;
    return false;
  }

  // One warning line: WHAT 'old' shares its bytes ... and becomes 'new'.
  // Both names come from the file and are escaped.
  void warn(const std::string &what, uint64_t s) const {
    if (!changes(s)) return;
    const char *old = str(s);
    std::string now;
    for (uint64_t p = s; p < s + strlen(old); p++) now += after(p, old, s);
    sink.warning("warning: " + what + " '" + escape_name(old) +
                 "' shares its name bytes with '" + escape_name(from) +
                 "' and becomes '" + escape_name(now.c_str()) + "'");
  }
};

// Version definitions or requirements: `count` records chained from file
// offset `off`, inside `size` bytes (their section's, or without section
// headers the rest of the PT_LOAD that DT_VERDEF or DT_VERNEED points into).
struct VersionRecords {
  uint64_t off = 0, size = 0, count = 0;
};

// The record T at byte `rel` of the records, when it lies inside both them
// and the image.
template <typename T>
T *in_records(Image img, const VersionRecords &vr, uint64_t rel) {
  if (rel > vr.size || vr.size - rel < sizeof(T)) return nullptr;
  if (!at<uint8_t>(img, vr.off, vr.size)) return nullptr;
  return at<T>(img, vr.off + rel);
}

// Version definitions and requirements have one shape: sh_info entries
// chained by a next offset, each with a chain of `cnt` auxiliary entries
// that name a string.  A requirement also names the file it needs.
struct VersionEntry {
  uint32_t cnt, aux, next, file;
};
template <typename E>
VersionEntry entry_of(const Verdef<E> &d) { return {d.vd_cnt, d.vd_aux, d.vd_next, 0}; }
template <typename E>
VersionEntry entry_of(const Verneed<E> &n) { return {n.vn_cnt, n.vn_aux, n.vn_next, n.vn_file}; }
struct VersionName {
  uint32_t name, next;
};
template <typename E>
VersionName name_of(const Verdaux<E> &a) { return {a.vda_name, a.vda_next}; }
template <typename E>
VersionName name_of(const Vernaux<E> &a) { return {a.vna_name, a.vna_next}; }

// Calls visit(what, name) for every name of the version records: the
// entries' files as `file_what` (when the kind has them), the auxiliary
// names as `name_what`.  The walk stops at the first record that does not
// lie inside them.
template <typename Entry, typename Aux, typename F>
void walk_versions(Image img, const VersionRecords &vr, const char *file_what,
                   const char *name_what, F visit) {
  uint64_t off = 0;
  for (uint64_t d = 0; d < vr.count; d++) {
    const Entry *rec = in_records<Entry>(img, vr, off);
    if (!rec) return;
    VersionEntry e = entry_of(*rec);
    if (file_what) visit(file_what, e.file);
    uint64_t aux = off + e.aux;
    for (uint32_t j = 0; j < e.cnt; j++) {
      const Aux *a = in_records<Aux>(img, vr, aux);
      if (!a) break;
      VersionName n = name_of(*a);
      visit(name_what, n.name);
      if (!n.next) break;
      aux += n.next;
    }
    if (!e.next) return;
    off += e.next;
  }
}

// Warns about every other user of the string table that the copy changes:
// other symbols, the dynamic array's names, and the version sections' names
// when they use the same string table.  Walks are capped by their counts and
// their sections, and a name that does not end inside the table is passed
// over: the copy cannot reach it.
template <typename E>
void warn_shared(const View<E> &v, const Copy &c, uint64_t renamed) {
  for (uint64_t i = 0; i < v.dynsym.size(); i++)
    if (i != renamed) c.warn("symbol " + std::to_string(i), v.dynsym[i].st_name);

  for (uint64_t i = 0; i < v.dyn_used; i++) {
    int64_t tag = typename E::Sint(v.dynamic[i].d_tag);
    const char *name = tag == DT_NEEDED ? "DT_NEEDED"
                       : tag == DT_SONAME ? "DT_SONAME"
                       : tag == DT_RPATH ? "DT_RPATH"
                       : tag == DT_RUNPATH ? "DT_RUNPATH" : nullptr;
    if (name) c.warn(name, uint64_t(v.dynamic[i].d_val));
  }

  auto warn = [&](const char *what, uint32_t name) { c.warn(what, name); };
  auto walk = [&](uint32_t type, const VersionRecords &vr) {
    if (type == SHT_GNU_verdef)
      walk_versions<Verdef<E>, Verdaux<E>>(v.img, vr, nullptr, "version definition", warn);
    else if (type == SHT_GNU_verneed)
      walk_versions<Verneed<E>, Vernaux<E>>(v.img, vr, "version requirement file",
                                            "version requirement", warn);
  };
  for (uint64_t k = 0; k < v.shdrs.size(); k++) {
    const Shdr<E> &sh = v.shdrs[k];
    if (sh.sh_link == v.dynstr_idx)
      walk(sh.sh_type, {uint64_t(sh.sh_offset), uint64_t(sh.sh_size), uint64_t(sh.sh_info)});
  }
  if (!v.sectionless()) return;
  // Without section headers the dynamic array names them, and their names
  // are in DT_STRTAB.
  for (auto [tag, num, type] : {std::tuple{DT_VERDEF, DT_VERDEFNUM, SHT_GNU_verdef},
                                std::tuple{DT_VERNEED, DT_VERNEEDNUM, SHT_GNU_verneed}}) {
    const Dyn<E> *d = v.entry(tag), *n = v.entry(num);
    VersionRecords vr;
    std::optional<uint64_t> off = d && n ? v.offset_at(d->d_val, 0, &vr.size) : std::nullopt;
    if (!off) continue;
    vr.off = *off;
    vr.count = n->d_val;
    walk(type, vr);
  }
}

// Removes every entry of `tag` before DT_NULL, shifting the later entries
// down and clearing the freed slots.  DT_MIPS_RLD_MAP_REL is relative to its
// own address, so it keeps its target as it moves.
template <typename E>
void drop_dynamic_entries(const View<E> &v, int64_t tag) {
  std::span<Dyn<E>> dyn = v.dynamic;
  bool mips = v.eh->e_machine == EM_MIPS;
  uint64_t w = 0, r = 0;
  for (; r < dyn.size(); r++) {
    int64_t t = typename E::Sint(dyn[r].d_tag);
    if (t == tag) continue;
    dyn[w] = dyn[r];
    if (mips && t == DT_MIPS_RLD_MAP_REL)
      dyn[w].d_val += typename E::Uint((r - w) * sizeof(Dyn<E>));
    w++;
    if (t == DT_NULL) break;
  }
  for (; w <= r && w < dyn.size(); w++) {
    dyn[w].d_tag = 0;
    dyn[w].d_val = 0;
  }
}

// The symbol a rename edits: its index in .dynsym and its version entry
// (null when the image has no .gnu.version).
template <typename E>
struct Match {
  bool found = false;
  uint64_t index = 0;
  U16<E> *version = nullptr;
};

// Finds the symbol named `old_func` that the rename edits, or leaves
// `m.found` false when there is none.
template <typename E>
Fault find_version_indexes(const View<E> &v, VersionIndexes &vs) {
  if (v.sectionless()) {
    const Dyn<E> *d = v.entry(DT_VERSYM);
    if (!d) return {};
    uint64_t len = 2 * v.dynsym.size();
    std::optional<uint64_t> off = v.offset_at(d->d_val, len);
    if (!off)
      return fault("DT_VERSYM 0x%" PRIx64 ": the %" PRIu64 " version entries are not "
                   "inside a PT_LOAD's file data", uint64_t(d->d_val), v.dynsym.size());
    vs = {true, *off, 2, "DT_VERSYM"};
    return {};
  }
  Shdr<E> *versym = v.section_of_type(SHT_GNU_versym);
  if (!versym) return {};
  vs.what = format("section [%" PRIu64 "] '%s'", v.shdrs.index_of(*versym),
                   v.name_or_unknown(*versym).c_str());
  if (versym->sh_entsize == 0) return fault("%s: sh_entsize is 0", vs.what.c_str());
  vs.present = true;
  vs.off = versym->sh_offset;
  vs.step = versym->sh_entsize;
  return {};
}

template <typename E>
Fault find_symbol(const View<E> &v, const char *old_func, Match<E> &m) {
  VersionIndexes versym;
  if (Fault f = find_version_indexes(v, versym)) return f;

  // The first STT_FUNC symbol of that name, skipping versions that are
  // hidden (bit 15 of the version entry, as foo@V1 beside foo@@V2): a loader
  // never hands those out for the bare name, so the user means the default.
  // When every match is hidden, the first one.  Every version entry the walk
  // passes must lie inside the file.
  uint64_t n = v.dynsym.size(), first = n;
  for (uint64_t i = 0; i < n && !m.found; i++) {
    U16<E> *ver = versym.present ? versym_entry<E>(v.img, versym, i) : nullptr;
    if (versym.present && !ver)
      return fault("%s: no version entry for symbol %" PRIu64 " inside the file "
                   "(offset 0x%" PRIx64 ", sh_entsize %" PRIu64 ")",
                   versym.what.c_str(), i, versym.off, versym.step);
    if (v.dynsym[i].type() != STT_FUNC || strcmp(old_func, v.sym_name(v.dynsym[i])))
      continue;
    if (first == n) first = i;
    if (!ver || !(*ver & 0x8000)) m = {true, i, ver};
  }
  if (!m.found && first != n)
    m = {true, first, versym.present ? versym_entry<E>(v.img, versym, first) : nullptr};
  return {};
}

// Tells the user that no function is named `old_func`.  Only functions are
// renamed; a variable of that name is no match, and the user should hear
// why.
template <typename E>
void say_not_found(const View<E> &v, Sink &sink, const char *old_func) {
  const char *kind = nullptr;
  for (uint64_t i = 0; i < v.dynsym.size() && !kind; i++)
    if (!strcmp(old_func, v.sym_name(v.dynsym[i])))
      kind = v.dynsym[i].type() == STT_OBJECT ? "an object" : "not a function";
  if (kind)
    sink.progress_now("** Did not find symbol '%s' in .dynstr section, ignore: the "
             "symbol of that name is %s.\n", old_func, kind);
  else
    sink.progress_now("** Did not find symbol '%s' in .dynstr section, ignore.\n", old_func);
}

// Two defined symbols of one name: a loader would bind callers of the new
// name to whichever its hash chain meets first.
template <typename E>
Fault check_new_name_free(const View<E> &v, const char *old_func,
                          const char *new_func) {
  for (uint64_t i = 1; i < v.dynsym.size() && strcmp(old_func, new_func); i++)
    if (v.dynsym[i].st_shndx != 0 && !strcmp(new_func, v.sym_name(v.dynsym[i])))
      return fault("'%s' already names a defined dynamic symbol (index %" PRIu64
                   "); the rename would make two", new_func, i);
  return {};
}

// The driver rebuilds the SysV table after the rename: prove now that it
// can, or the file would keep a table that no longer finds the name.
template <typename E>
Fault check_sysv_rebuildable(const View<E> &v) {
  return check_sysv_table<E>(v, "to rebuild after the rename");
}

// A GNU-style table would still hash the old name, and loaders that
// prefer it would find neither name; its entry goes, so DT_HASH must be
// there to take over.
template <typename E>
Fault find_stale_tables(const View<E> &v, std::vector<const GnuStyleHash *> &stale) {
  for (const GnuStyleHash &g : kGnuStyleHashes)
    if (on_machine<E>(v.img, g) && v.entry(g.tag))
      stale.push_back(&g);
  for (const GnuStyleHash *g : stale)
    if (!v.entry(DT_HASH))
      return fault("no DT_HASH entry to replace the stale %s entry "
                   "after the rename", g->tag_name);
  return {};
}

// Copies the new name over the old one, after warning about every other
// name that shares the copied bytes.
template <typename E>
void write_new_name(const View<E> &v, Sink &sink, const Match<E> &m,
                    const char *old_func, const char *new_func) {
  uint64_t len = strlen(old_func);
  uint64_t name_off = uint32_t(v.dynsym[m.index].st_name);
  Copy copy{sink, v.img, v.file_offset(v.dynstr.data()), v.dynstr.size(), name_off,
            old_func, new_func, len};
  warn_shared<E>(v, copy, m.index);

  sink.progress("** Rename dynamic symbol: %s -> %s\n", old_func, new_func);
  if (m.version && *m.version > 1) *m.version = 1;
  // The name ends inside .dynstr (make_view), and the new one is as long.
  memcpy(v.sym_name(v.dynsym[m.index]), new_func, len + 1);
}

template <typename E>
void retire_stale_tables(const View<E> &v, Sink &sink,
                         const std::vector<const GnuStyleHash *> &stale) {
  for (const GnuStyleHash *g : stale) {
    sink.progress("** Remove %s: its table does not know the new name.\n", g->tag_name);
    drop_dynamic_entries<E>(v, g->tag);
    Shdr<E> *sh = v.section_of_type(g->type);
    // Nothing names the table any more: its section is renamed.  It stays
    // SHT_PROGBITS, not SHT_NULL: its bytes are loaded, and a null section
    // with an address is malformed to eu-elflint.
    const char *to = sh ? retired_name<E>(v.img, sh) : nullptr;
    char *name = sh ? v.section_name(*sh) : nullptr;
    if (to && name) {
      memcpy(name, to, strlen(to) + 1);
      sh->sh_type = SHT_PROGBITS;
    }
  }
}

}  // namespace

template <typename E>
Fault rename_func(View<E> &v, Sink &sink, const char *old_func,
                  const char *new_func, bool &renamed) {
  renamed = false;
  if (Fault f = view_dynamic<E>(v)) return f;
  if (strlen(new_func) != strlen(old_func))
    return fault("new name '%s' is not as long as '%s'", new_func, old_func);

  Match<E> m;
  if (Fault f = find_symbol<E>(v, old_func, m)) return f;
  if (!m.found) {
    say_not_found<E>(v, sink, old_func);
    return {};
  }

  if (Fault f = check_new_name_free<E>(v, old_func, new_func)) return f;
  if (Fault f = check_sysv_rebuildable<E>(v)) return f;
  std::vector<const GnuStyleHash *> stale;
  if (Fault f = find_stale_tables<E>(v, stale)) return f;

  write_new_name<E>(v, sink, m, old_func, new_func);
  retire_stale_tables<E>(v, sink, stale);
  renamed = true;
  return {};
}

#define INSTANTIATE(E) \
  template Fault rename_func<E>(View<E> &, Sink &, const char *, const char *, bool &);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
