// The dynamic function symbol rename: which symbol it picks, what it writes,
// what it warns about, and the images it refuses unchanged.
#include <gtest/gtest.h>

#include "elf_builder.h"
#include "lookup.h"
#include "core/hash.h"
#include "core/report.h"
#include "run_tool.h"
#include "one_image.h"

namespace tovrin::test {
namespace {

template <typename E>
Sym<E> *sym(Bytes &b, uint64_t i) {
  Shdr<E> *s = section_of_type<E>(image_of(b), SHT_DYNSYM);
  return at<Sym<E>>(image_of(b), s->sh_offset + i * sizeof(Sym<E>));
}

template <typename E>
std::string name(Bytes &b, uint64_t i) {
  Shdr<E> *s = section_of_type<E>(image_of(b), SHT_DYNSYM);
  Shdr<E> *str = shdr_at<E>(image_of(b), s->sh_link);
  return reinterpret_cast<const char *>(b.data() + str->sh_offset + sym<E>(b, i)->st_name);
}

template <typename E>
uint64_t versym_off(Bytes &b) {
  return section_of_type<E>(image_of(b), SHT_GNU_versym)->sh_offset;
}

// Dynamic tags up to and including DT_NULL.
template <typename E>
std::vector<int64_t> dyn_tags(Bytes &b) {
  Phdr<E> *ph = phdr_of_type<E>(image_of(b), PT_DYNAMIC);
  std::vector<int64_t> tags;
  for (uint64_t i = 0; i < uint64_t(ph->p_filesz) / sizeof(Dyn<E>); i++) {
    auto *d = at<Dyn<E>>(image_of(b), ph->p_offset + i * sizeof(Dyn<E>));
    tags.push_back(typename E::Sint(d->d_tag));
    if (!tags.back()) break;
  }
  return tags;
}

struct RenameOutcome {
  Fault f;
  bool renamed = true;  // must be cleared on a refusal
  std::string out, err;
};

template <typename E>
RenameOutcome run_rename(Bytes &b, const char *from, const char *to) {
  RenameOutcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.f = rename_func<E>(image_of(b), from, to, o.renamed);
  (void)current_sink().print_held();
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// A SysV-hashed library whose symbols have the given names, types and
// version entries (symbol 0 is the null symbol and not listed).
struct Symbol {
  const char *name;
  uint8_t type = STT_FUNC;
  uint16_t version = 1;
};

template <typename E>
Bytes library(const std::vector<Symbol> &syms, bool versym = true) {
  LibraryOptions o;
  o.sysv = true;
  o.gnu = false;
  o.versym = versym;
  o.symbols.clear();
  for (auto &s : syms) o.symbols.push_back(s.name);
  Bytes b = make_library<E>(o);
  for (size_t i = 0; i < syms.size(); i++) {
    sym<E>(b, i + 1)->st_info = uint8_t(0x10 | syms[i].type);
    if (versym) put_as<E, uint16_t>(b, versym_off<E>(b) + 2 * (i + 1), syms[i].version);
  }
  return b;
}

template <typename E>
class Rename : public ::testing::Test {};
using Classes = ::testing::Types<TOVRIN_TEST_TARGETS>;
TYPED_TEST_SUITE(Rename, Classes);

constexpr const char *kNotFound = "** Did not find symbol 'foo' in .dynstr section, ignore.\n";
constexpr const char *kRenamed = "** Rename dynamic symbol: foo -> bar\n";
constexpr const char *kNotAFunction =
    "** Did not find symbol 'foo' in .dynstr section, ignore: the symbol of that name is "
    "an object.\n";

// Which symbol gets the new name, and the version entries afterwards.
TYPED_TEST(Rename, PicksSymbolAndResetsVersion) {
  using E = TypeParam;
  struct Case {
    const char *what;
    std::vector<Symbol> syms;
    bool versym;
    int renamed_index;                 // 0: none
    std::vector<uint16_t> versions;    // after, for symbols 1..n
  } cases[] = {
      {"object, notype and ifunc are passed over",
       {{"foo", STT_OBJECT}, {"foo", STT_NOTYPE}, {"foo", STT_GNU_IFUNC}}, true, 0, {1, 1, 1}},
      {"a function behind an object of the name",
       {{"foo", STT_OBJECT, 2}, {"foo", STT_FUNC, 2}}, true, 2, {2, 1}},
      {"first match only", {{"foo", STT_FUNC, 2}, {"foo", STT_FUNC, 3}}, true, 1, {1, 3}},
      {"local version 0 stays", {{"foo", STT_FUNC, 0}}, true, 1, {0}},
      {"global version 1 stays", {{"foo", STT_FUNC, 1}}, true, 1, {1}},
      {"version 2 becomes 1", {{"foo", STT_FUNC, 2}}, true, 1, {1}},
      {"hidden 0x8002 becomes 1 when it is the only one", {{"foo", STT_FUNC, 0x8002}}, true, 1,
       {1}},
      {"hidden foo@V1 is passed over for foo@@V2",
       {{"foo", STT_FUNC, 0x8002}, {"foo", STT_FUNC, 3}}, true, 2, {0x8002, 1}},
      {"all hidden: the first", {{"foo", STT_FUNC, 0x8002}, {"foo", STT_FUNC, 0x8003}}, true, 1,
       {1, 0x8003}},
      {"no version table", {{"alpha"}, {"foo"}}, false, 2, {}},
      {"exact match only", {{"foobar"}, {"xfoo"}, {"Foo"}, {"fo"}}, true, 0, {1, 1, 1, 1}},
  };
  for (auto &c : cases) {
    Bytes lib = library<E>(c.syms, c.versym);
    Bytes before = lib;
    RenameOutcome o = run_rename<E>(lib, "foo", "bar");
    ASSERT_FALSE(o.f) << c.what << ": " << o.f.text;
    EXPECT_EQ(o.renamed, c.renamed_index != 0) << c.what;
    bool named = c.syms[0].name == "foo";  // the first "foo" is an object
    EXPECT_EQ(o.out, c.renamed_index ? kRenamed : named ? kNotAFunction : kNotFound) << c.what;
    EXPECT_EQ(o.err, "") << c.what;
    for (size_t i = 1; i <= c.syms.size(); i++) {
      EXPECT_EQ(name<E>(lib, i), int(i) == c.renamed_index ? "bar" : c.syms[i - 1].name)
          << c.what << ": symbol " << i;
      if (c.versym) {
        EXPECT_EQ((get_as<E, uint16_t>(lib, versym_off<E>(lib) + 2 * i)), c.versions[i - 1])
            << c.what << ": symbol " << i;
      }
    }
    // Nothing but the three name bytes and one version entry may change.
    size_t changed = 0;
    for (size_t k = 0; k < lib.size(); k++) changed += lib[k] != before[k];
    EXPECT_LE(changed, 3u + 2u) << c.what;
    if (!c.renamed_index) {
      EXPECT_EQ(lib, before) << c.what;
    }
  }
}

// Strings that share bytes with the renamed name change with it, and each
// other user of those bytes gets one warning line.
TYPED_TEST(Rename, WarnsAboutSharedBytes) {
  using E = TypeParam;
  struct Case {
    const char *what;
    std::vector<Symbol> syms;
    int share_with, share_at;   // symbol share_with's name becomes symbol 1's + share_at
    const char *from, *to;
    std::vector<std::string> names;  // afterwards, symbols 1..n
    const char *err;
  } cases[] = {
      {"a tail of the renamed name", {{"xfoo"}, {"foo"}}, 2, 1, "xfoo", "abcd",
       {"abcd", "bcd"},
       "tovrin: warning: symbol 2 'foo' shares its name bytes with 'xfoo' and becomes 'bcd'\n"},
      {"the renamed name as a tail", {{"xfoo"}, {"foo"}}, 2, 1, "foo", "bar",
       {"xbar", "bar"},
       "tovrin: warning: symbol 1 'xfoo' shares its name bytes with 'foo' and becomes 'xbar'\n"},
      {"two versions on one string", {{"foo", STT_FUNC, 0x8002}, {"foo", STT_FUNC, 3}}, 2, 0,
       "foo", "bar", {"bar", "bar"},
       "tovrin: warning: symbol 1 'foo' shares its name bytes with 'foo' and becomes 'bar'\n"},
      {"shared bytes that stay the same", {{"xfoo"}, {"foo"}}, 2, 1, "xfoo", "yfoo",
       {"yfoo", "foo"}, ""},
      {"a tail that becomes another tail", {{"xfoo"}, {"oo"}}, 2, 2, "xfoo", "xfab",
       {"xfab", "ab"},
       "tovrin: warning: symbol 2 'oo' shares its name bytes with 'xfoo' and becomes 'ab'\n"},
  };
  for (auto &c : cases) {
    Bytes lib = library<E>(c.syms);
    sym<E>(lib, c.share_with)->st_name = uint32_t(sym<E>(lib, 1)->st_name) + c.share_at;
    RenameOutcome o = run_rename<E>(lib, c.from, c.to);
    ASSERT_FALSE(o.f) << c.what << ": " << o.f.text;
    EXPECT_EQ(o.renamed, 1) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    for (size_t i = 1; i <= c.names.size(); i++)
      EXPECT_EQ(name<E>(lib, i), c.names[i - 1]) << c.what << ": symbol " << i;
  }
}

TYPED_TEST(Rename, WarnsAboutDynamicStrings) {
  using E = TypeParam;
  // make_library stores "libtest.so" behind the symbol names and points
  // DT_SONAME at it; a function named "so" that shares its last bytes
  // renames the library too.
  Bytes lib = library<E>({{"alpha"}, {"so"}});
  Dyn<E> *soname = dynamic_entry<E>(image_of(lib), DT_SONAME);
  sym<E>(lib, 2)->st_name = uint32_t(soname->d_val) + 8;
  RenameOutcome o = run_rename<E>(lib, "so", "ab");
  ASSERT_FALSE(o.f) << o.f.text;
  EXPECT_EQ(o.err,
            "tovrin: warning: DT_SONAME 'libtest.so' shares its name bytes with 'so' and "
            "becomes 'libtest.ab'\n");
}

// Version definition and requirement names that share the renamed bytes.
// The library's .text is turned into the version section: two entries of one
// name each, chained by vd_next/vn_next, and an sh_info that claims more
// entries than there are: the walk stops at a next of 0 (definitions) or at
// one that leaves the section (requirements).
TYPED_TEST(Rename, WarnsAboutVersionNames) {
  using E = TypeParam;
  for (uint32_t type : {SHT_GNU_verdef, SHT_GNU_verneed}) {
    Bytes lib = library<E>({{"alpha"}, {"V2"}});
    Image img = image_of(lib);
    Shdr<E> *dynsym = section_of_type<E>(img, SHT_DYNSYM);
    Shdr<E> *text = nullptr;
    for (uint64_t i = 0; i < shnum<E>(img); i++)
      if (name_or_unknown<E>(img, shdr_at<E>(img, i)) == ".text")
        text = shdr_at<E>(img, i);
    ASSERT_TRUE(text);
    text->sh_type = type;
    text->sh_link = dynsym->sh_link;
    text->sh_info = 1000;
    uint64_t off = text->sh_offset;
    uint32_t soname = dynamic_entry<E>(img, DT_SONAME)->d_val;
    uint32_t v2 = sym<E>(lib, 2)->st_name;
    if (type == SHT_GNU_verdef) {
      // Verdef: version, flags, ndx, cnt (16 bits), hash, aux, next (32 bits).
      for (int k = 0; k < 2; k++) {
        uint64_t d = off + 28 * k;
        put_as<E, uint16_t>(lib, d, 1);
        put_as<E, uint16_t>(lib, d + 6, 1);
        put_as<E, uint32_t>(lib, d + 12, 20);
        put_as<E, uint32_t>(lib, d + 16, k ? 0 : 28);  // 0 ends the chain
        put_as<E, uint32_t>(lib, d + 20, k ? v2 : soname);
        put_as<E, uint32_t>(lib, d + 24, 0);
      }
    } else {
      // Verneed: version, cnt (16 bits), file, aux, next; Vernaux: hash,
      // flags, other, name, next.
      put_as<E, uint16_t>(lib, off, 1);
      put_as<E, uint16_t>(lib, off + 2, 1);
      put_as<E, uint32_t>(lib, off + 4, soname);
      put_as<E, uint32_t>(lib, off + 8, 16);
      put_as<E, uint32_t>(lib, off + 12, 32);  // past the 64-byte section next time
      put_as<E, uint32_t>(lib, off + 16 + 8, v2);
      put_as<E, uint32_t>(lib, off + 16 + 12, 0);
      put_as<E, uint16_t>(lib, off + 32 + 2, 1);
      put_as<E, uint32_t>(lib, off + 32 + 4, v2);
      put_as<E, uint32_t>(lib, off + 32 + 8, 16);
      put_as<E, uint32_t>(lib, off + 32 + 12, 0x1000);
      put_as<E, uint32_t>(lib, off + 48 + 8, soname);
    }
    RenameOutcome o = run_rename<E>(lib, "V2", "W3");
    ASSERT_FALSE(o.f) << o.f.text;
    EXPECT_EQ(o.err, type == SHT_GNU_verdef
                         ? "tovrin: warning: version definition 'V2' shares its name bytes "
                           "with 'V2' and becomes 'W3'\n"
                         : "tovrin: warning: version requirement 'V2' shares its name bytes "
                           "with 'V2' and becomes 'W3'\n"
                           "tovrin: warning: version requirement file 'V2' shares its name "
                           "bytes with 'V2' and becomes 'W3'\n");
  }
}

// A library with both tables: the GNU table would still hash the old name,
// so its entry leaves the dynamic array and its section is retired.
TYPED_TEST(Rename, RemovesStaleGnuHash) {
  using E = TypeParam;
  LibraryOptions opt;
  opt.sysv = true;
  opt.gnu = true;
  opt.symbols = {"alpha", "foo", "gamma"};
  Bytes lib = make_library<E>(opt);
  ASSERT_EQ(dyn_tags<E>(lib),
            (std::vector<int64_t>{DT_HASH, DT_GNU_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ, DT_SONAME,
                                  DT_NULL}));
  Shdr<E> *gnu = section_of_type<E>(image_of(lib), SHT_GNU_HASH);
  uint64_t gnu_index = shndx<E>(image_of(lib), gnu);
  Dyn<E> *strtab = dynamic_entry<E>(image_of(lib), DT_STRTAB);
  uint64_t strtab_val = strtab->d_val;

  RenameOutcome o = run_rename<E>(lib, "foo", "bar");
  ASSERT_FALSE(o.f) << o.f.text;
  EXPECT_EQ(o.out, std::string(kRenamed) +
                       "** Remove DT_GNU_HASH: its table does not know the new name.\n");
  EXPECT_EQ(dyn_tags<E>(lib), (std::vector<int64_t>{DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ,
                                                    DT_SONAME, DT_NULL}));
  EXPECT_EQ(uint64_t(dynamic_entry<E>(image_of(lib), DT_STRTAB)->d_val), strtab_val);
  Shdr<E> *old = shdr_at<E>(image_of(lib), gnu_index);
  EXPECT_EQ(uint32_t(old->sh_type), SHT_PROGBITS);
  EXPECT_STREQ(section_name<E>(image_of(lib), old), ".old.hash");

  // The driver's rebuild then finds the new name through DT_HASH alone.
  testing::internal::CaptureStdout();
  ASSERT_FALSE(rehash<E>(image_of(lib)));
  testing::internal::GetCapturedStdout();
  uint32_t y = loader_lookup<E>(image_of(lib), "bar");
  EXPECT_NE(y, 0u);
  EXPECT_EQ(name<E>(lib, y), "bar");
}

// MIPS: the xhash table goes as the GNU one does, under a line of its own.
// DT_MIPS_RLD_MAP_REL, relative to its own address, moves down one entry
// and keeps pointing where it pointed.  Without DT_HASH nothing is done.
TYPED_TEST(Rename, RemovesStaleXhash) {
  using E = TypeParam;
  LibraryOptions opt;
  opt.sysv = true;
  opt.xhash = true;
  opt.symbols = {"alpha", "foo", "gamma"};
  Bytes lib = make_library<E>(opt);
  Phdr<E> *ph = phdr_of_type<E>(image_of(lib), PT_DYNAMIC);
  Dyn<E> *d = at<Dyn<E>>(image_of(lib), ph->p_offset, 10);
  ASSERT_EQ(dyn_tags<E>(lib),
            (std::vector<int64_t>{DT_HASH, DT_MIPS_XHASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ,
                                  DT_SONAME, DT_MIPS_SYMTABNO, DT_MIPS_GOTSYM, DT_NULL}));
  const uint64_t target = 0x12340;
  d[8].d_tag = typename E::Sint(DT_MIPS_RLD_MAP_REL);
  d[8].d_val = typename E::Uint(target - (uint64_t(ph->p_vaddr) + 8 * sizeof(Dyn<E>)));
  Bytes no_hash = lib;
  uint64_t xhash_index = shndx<E>(image_of(lib), section_of_type<E>(image_of(lib), SHT_MIPS_XHASH));

  RenameOutcome o = run_rename<E>(lib, "foo", "bar");
  ASSERT_FALSE(o.f) << o.f.text;
  EXPECT_EQ(o.out, std::string(kRenamed) +
                       "** Remove DT_MIPS_XHASH: its table does not know the new name.\n");
  EXPECT_EQ(dyn_tags<E>(lib),
            (std::vector<int64_t>{DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ, DT_SONAME,
                                  DT_MIPS_SYMTABNO, DT_MIPS_GOTSYM, DT_MIPS_RLD_MAP_REL, DT_NULL}));
  EXPECT_EQ(uint64_t(ph->p_vaddr) + 7 * sizeof(Dyn<E>) + uint64_t(d[7].d_val), target);
  Shdr<E> *old = shdr_at<E>(image_of(lib), xhash_index);
  EXPECT_EQ(uint32_t(old->sh_type), SHT_PROGBITS);
  EXPECT_STREQ(section_name<E>(image_of(lib), old), ".old.x.hash");

  dynamic_entry<E>(image_of(no_hash), DT_HASH)->d_tag = DT_STRSZ;
  Bytes before = no_hash;
  o = run_rename<E>(no_hash, "foo", "bar");
  ASSERT_TRUE(o.f);
  EXPECT_NE(o.f.text.find("no DT_HASH entry to replace the stale DT_MIPS_XHASH entry"),
            std::string::npos) << o.f.text;
  EXPECT_EQ(no_hash, before);
}

// Every refusal gives its reason and leaves the image as it was.
TYPED_TEST(Rename, RefusesUnsoundImagesUnchanged) {
  using E = TypeParam;
  struct Case {
    const char *what;
    bool gnu;
    void (*damage)(Bytes &);
    const char *reason;
  } cases[] = {
      {"no .dynsym", false, [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_DYNSYM)->sh_type = SHT_PROGBITS;
       }, "cannot find _DYNSYM section."},
      {"link not a string table", false, [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_DYNSYM)->sh_link = 1;
       }, "cannot find section with name '.dynstr' and type 'STRTAB'."},
      {"dynsym sh_entsize 0", false, [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_DYNSYM)->sh_entsize = 0;
       }, "sh_entsize 0 is not the symbol size"},
      {"name outside .dynstr", false, [](Bytes &b) {
         sym<E>(b, 3)->st_name = 0xffff;
       }, "symbol 3: name offset 0xffff does not end inside"},
      {"versym sh_entsize 0", false, [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_GNU_versym)->sh_entsize = 0;
       }, "'.gnu.version': sh_entsize is 0"},
      {"versym entry past the end", false, [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_GNU_versym)->sh_offset = b.size() - 4;
       }, "no version entry for symbol 2 inside the file"},
      {"versym stride past the end", false, [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_GNU_versym)->sh_entsize = 0x7fffffff;
       }, "no version entry for symbol 1 inside the file"},
      {"no SysV table", false, [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_HASH)->sh_type = SHT_PROGBITS;
       }, "no SysV hash table (SHT_HASH section) to rebuild after the rename"},
      {"SysV nchain below the symbols", false, [](Bytes &b) {
         put_as<E, typename E::HashUint>(b, section_of_type<E>(image_of(b), SHT_HASH)->sh_offset + sizeof(HashWord<E>), 2);
       }, "nchain 2 is less than the 4 dynamic symbols"},
      {"DT_GNU_HASH without DT_HASH", true, [](Bytes &b) {
         dynamic_entry<E>(image_of(b), DT_HASH)->d_tag = DT_STRSZ;
       }, "no DT_HASH entry to replace the stale DT_GNU_HASH entry"},
      {"DT_GNU_HASH in an array without DT_NULL", true, [](Bytes &b) {
         phdr_of_type<E>(image_of(b), PT_DYNAMIC)->p_filesz = 6 * sizeof(Dyn<E>);
       }, "has no DT_NULL inside"},
  };
  for (auto &c : cases) {
    LibraryOptions o;
    o.sysv = true;
    o.gnu = c.gnu;
    o.versym = true;
    o.symbols = {"alpha", "foo", "gamma"};
    Bytes lib = make_library<E>(o);
    c.damage(lib);
    Bytes before = lib;
    RenameOutcome r = run_rename<E>(lib, "foo", "bar");
    ASSERT_TRUE(r.f) << c.what;
    EXPECT_NE(std::string(r.f.text).find(c.reason), std::string::npos)
        << c.what << ": " << r.f.text;
    EXPECT_EQ(r.renamed, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(lib, before) << c.what;
  }
}

// A second defined symbol of the new name would leave loaders to pick
// whichever their chain meets first: refused, unchanged.  An undefined one
// is only a reference and binds elsewhere.
TYPED_TEST(Rename, RefusesASecondDefinitionOfTheNewName) {
  using E = TypeParam;
  struct Case {
    const char *what;
    uint8_t type;
    bool defined;
    bool refused;
  } cases[] = {
      {"a defined function", STT_FUNC, true, true},
      {"a defined object", STT_OBJECT, true, true},
      {"an undefined reference", STT_FUNC, false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes lib = library<E>({{"foo"}, {"bar", c.type}});
    if (!c.defined) sym<E>(lib, 2)->st_shndx = 0;
    Bytes before = lib;
    RenameOutcome o = run_rename<E>(lib, "foo", "bar");
    EXPECT_EQ(bool(o.f), c.refused);
    if (c.refused) {
      EXPECT_NE(std::string(o.f.text).find("'bar' already names a defined dynamic symbol "
                                           "(index 2)"),
                std::string::npos)
          << o.f.text;
      EXPECT_EQ(lib, before);
    } else {
      EXPECT_EQ(name<E>(lib, 1), "bar");
    }
  }
}

TEST(RenameDriver, ASecondDefinitionIsRefusedUnchanged) {
  Bytes lib = library<Elf64>({{"foo"}, {"bar"}});
  std::string file = scratch_dir() + "/duplicate.so";
  write_file(file, lib);
  RunResult r = run_tool({"-f", "foo", "-t", "bar", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovrin: " + file + ": 'bar' already names a defined dynamic symbol "
                   "(index 2); the rename would make two\n");
  EXPECT_EQ(read_file(file), std::string(lib.begin(), lib.end()));
}

// End to end: the driver renames and rebuilds, and the table finds the new
// name and not the old.
TEST(RenameDriver, RenamesAndRebuilds) {
  LibraryOptions o;
  o.sysv = true;
  o.gnu = false;
  o.versym = true;
  o.symbols = {"alpha", "foo", "gamma"};
  Bytes lib = make_library<Elf64>(o);
  std::string file = scratch_dir() + "/rename.so";
  write_file(file, lib);
  RunResult r = run_tool({"-f", "foo", "-t", "bar", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kRenamed) + "** Rebuild sysv style hash table.\n"
                   "** Done: 'foo' renamed to 'bar', SysV hash table rebuilt in place; the "
                   "file does not grow.\n");
  std::string now = read_file(file);
  Bytes after(now.begin(), now.end());
  auto lookup = [&](const char *want) { return loader_lookup<Elf64>(image_of(after), want); };
  EXPECT_EQ(lookup("bar"), 2u);
  EXPECT_EQ(lookup("foo"), 0u);
  EXPECT_EQ(lookup("gamma"), 3u);
}

}  // namespace
}  // namespace tovrin::test
