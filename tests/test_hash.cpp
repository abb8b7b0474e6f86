// The SysV hash function, the table refill and -r.
#include <gtest/gtest.h>

#include "elf_builder.h"
#include "lookup.h"
#include "core/hash.h"
#include "core/report.h"
#include "core/run.h"
#include "one_image.h"

namespace tovrin::test {
namespace {

TEST(ElfHash, Vectors) {
  struct Case {
    const char *name;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"printf", 0x077905a6},
      // The shift carries past bit 31 here; a 64-bit state gives 0x100000002.
      {"\xff\x0f\x0f\x0f\x0f\x0f\x12", 0x2},
      // Bytes of 0x80 and above count as 128..255, never negative.
      {"\x80", 0x80},
      {"caf\xc3\xa9", uint32_t(((((('c' << 4) + 'a') << 4) + 'f') << 4) + 0xc3) * 16 + 0xa9},
  };
  for (auto &c : cases) EXPECT_EQ(elf_hash(c.name), c.hash) << c.name;
}

// The SysV table of `lib`: its words as a vector.
template <typename E>
std::vector<uint32_t> sysv_words(Bytes &lib) {
  Image img = image_of(lib);
  Shdr<E> *h = section_of_type<E>(img, SHT_HASH);
  uint64_t off = h->sh_offset, n = sizeof(HashWord<E>);
  using W = typename E::HashUint;
  uint32_t nbucket = uint32_t(get_as<E, W>(lib, off)), nchain = uint32_t(get_as<E, W>(lib, off + n));
  std::vector<uint32_t> w;
  for (uint64_t i = 0; i < 2 + nbucket + nchain; i++)
    w.push_back(uint32_t(get_as<E, W>(lib, off + n * i)));
  return w;
}

// The table a loader needs, built the slow and obvious way: for each bucket,
// its symbols in ascending index order.
std::vector<uint32_t> expected_table(const std::vector<std::string> &names,
                                     uint32_t nbucket, uint32_t nchain) {
  std::vector<uint32_t> w{nbucket, nchain};
  std::vector<uint32_t> bucket(nbucket, 0), chain(nchain, 0);
  // Chains run from the highest index down, as linkers write them.
  for (uint32_t k = 1; k <= names.size(); k++) {
    uint32_t b = elf_hash(names[k - 1].c_str()) % nbucket;
    chain[k] = bucket[b];
    bucket[b] = k;
  }
  w.insert(w.end(), bucket.begin(), bucket.end());
  w.insert(w.end(), chain.begin(), chain.end());
  return w;
}

// An in-memory output whose committed bytes outlive the run.
struct KeptOutput : MemoryOutput {
  Bytes &kept;
  KeptOutput(Image in, Bytes &k) : MemoryOutput(in), kept(k) {}
  Fault commit() override {
    kept.assign(bytes().begin(), bytes().end());
    return MemoryOutput::commit();
  }
};

template <typename E>
class Rehash : public ::testing::Test {};
using Classes = ::testing::Types<TOVRIN_TEST_TARGETS>;
TYPED_TEST_SUITE(Rehash, Classes);

TYPED_TEST(Rehash, RefillsStaleTable) {
  struct Case {
    std::vector<std::string> names;
    uint32_t nbucket;
  } cases[] = {
      {{"alpha", "beta", "gamma", "delta"}, 0},
      {{"a", "b", "c", "d", "e", "f"}, 1},                // one chain through all
      {{"same", "same", "other"}, 3},                     // two versions of one name
      {{"x1", "x2", "x3", "x4", "x5", "x6", "x7"}, 2},
      {{}, 0},                                            // only the null symbol
      {{"caf\xc3\xa9", "na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac"}, 0},
  };
  for (auto &c : cases) {
    LibraryOptions o;
    o.symbols = c.names;
    o.sysv = true;
    o.gnu = false;
    o.nbucket = c.nbucket;
    Bytes lib = make_library<TypeParam>(o);
    ASSERT_FALSE(rehash<TypeParam>(image_of(lib)));
    auto w = sysv_words<TypeParam>(lib);
    EXPECT_EQ(w, expected_table(c.names, w[0], w[1])) << "nbucket " << w[0];
  }
}

TYPED_TEST(Rehash, OneBucketChainsFromTheHighestIndex) {
  LibraryOptions o;
  o.symbols = {"a", "b", "c", "d"};
  o.sysv = true;
  o.gnu = false;
  o.nbucket = 1;
  Bytes lib = make_library<TypeParam>(o);
  ASSERT_FALSE(rehash<TypeParam>(image_of(lib)));
  // nbucket, nchain, bucket[0], chain[0..4]
  EXPECT_EQ(sysv_words<TypeParam>(lib), (std::vector<uint32_t>{1, 5, 4, 0, 0, 1, 2, 3}));
}

// A loader that ignores versions (Android's before 6.0) binds a name to the
// first symbol of that name on its chain.  foo@V1 (hidden, symbol 2) and
// foo@@V2 (the default, symbol 3): after a conversion and after -r, that
// walk must meet the default first, as it does in the linkers' tables.
TYPED_TEST(Rehash, VersionUnawareLookupMeetsTheDefaultVersion) {
  using E = TypeParam;
  LibraryOptions o;
  o.symbols = {"alpha", "foo", "foo"};
  o.versym = true;
  Bytes lib = make_library<E>(o);
  Shdr<E> *vs = section_of_type<E>(image_of(lib), SHT_GNU_versym);
  put_as<E, uint16_t>(lib, vs->sh_offset + 4, 0x8002);
  put_as<E, uint16_t>(lib, vs->sh_offset + 6, 3);

  // The tool's own sequence, on an in-memory output: convert, then -r.
  auto run_on = [](const Bytes &in, bool rehash_too) {
    Options opts;
    opts.mode = rehash_too ? Mode::Rehash : Mode::Convert;
    Bytes copy = in, result;
    testing::internal::CaptureStdout();
    Fault f = run<E>(opts, image_of(copy), [&](std::unique_ptr<Output> &out) {
      out = std::make_unique<KeptOutput>(image_of(copy), result);
      return Fault{};
    });
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(f) << f.text;
    return result;
  };
  // What a loader that ignores versions takes for "foo": the first on its chain.
  auto first_foo = [](Bytes &b) {
    return loader_lookup<E>(image_of(b), "foo", HashKind::SysV, Versions::Ignore);
  };
  Bytes converted = run_on(lib, false);
  EXPECT_EQ(first_foo(converted), 3u);
  Bytes rebuilt = run_on(converted, true);
  EXPECT_EQ(first_foo(rebuilt), 3u);
}

TYPED_TEST(Rehash, SecondRunGivesSameBytes) {
  LibraryOptions o;
  o.sysv = true;
  o.gnu = false;
  Bytes lib = make_library<TypeParam>(o);
  ASSERT_FALSE(rehash<TypeParam>(image_of(lib)));
  Bytes once = lib;
  ASSERT_FALSE(rehash<TypeParam>(image_of(lib)));
  EXPECT_EQ(lib, once);
}

TYPED_TEST(Rehash, LargerNchainLeavesTailZero) {
  LibraryOptions o;
  o.sysv = true;
  o.gnu = false;
  Bytes lib = make_library<TypeParam>(o);
  // Grow nchain by shrinking nbucket: same table size, more chain words.
  Shdr<TypeParam> *h = section_of_type<TypeParam>(image_of(lib), SHT_HASH);
  using W = typename TypeParam::HashUint;
  uint64_t off = h->sh_offset, n = sizeof(W);
  uint32_t nb = uint32_t(get_as<TypeParam, W>(lib, off)), nc = uint32_t(get_as<TypeParam, W>(lib, off + n));
  put_as<TypeParam, W>(lib, off, nb - 2);
  put_as<TypeParam, W>(lib, off + n, nc + 2);
  ASSERT_FALSE(rehash<TypeParam>(image_of(lib)));
  auto w = sysv_words<TypeParam>(lib);
  EXPECT_EQ(w[w.size() - 1], 0u);
  EXPECT_EQ(w[w.size() - 2], 0u);
  EXPECT_EQ(w, expected_table(o.symbols, nb - 2, nc + 2));
}

TYPED_TEST(Rehash, OnlyFirstHashSectionIsRebuilt) {
  using E = TypeParam;
  LibraryOptions o;
  o.sysv = true;
  o.gnu = true;
  Bytes lib = make_library<E>(o);
  Image img = image_of(lib);
  // Turn .gnu.hash (lower index) into a second SHT_HASH table of one bucket
  // and enough chain words; it must be the one rebuilt.
  Shdr<E> *g = section_of_type<E>(img, SHT_GNU_HASH);
  Shdr<E> *h = section_of_type<E>(img, SHT_HASH);
  ASSERT_LT(uint64_t(g->sh_offset), uint64_t(h->sh_offset));
  Bytes old_h(lib.begin() + h->sh_offset, lib.begin() + h->sh_offset + h->sh_size);
  g->sh_type = SHT_HASH;
  using W = typename E::HashUint;
  uint64_t off = g->sh_offset, n = sizeof(W);
  put_as<E, W>(lib, off, 1);
  put_as<E, W>(lib, off + n, 4);
  if (uint64_t(g->sh_size) < n * (2 + 1 + 4))
    GTEST_SKIP() << "the fixture's GNU table holds no seven " << n << "-byte words";
  ASSERT_FALSE(rehash<E>(img));
  EXPECT_EQ((get_as<E, W>(lib, off + 2 * n)), 3u);  // the one bucket: the last symbol first
  EXPECT_EQ(Bytes(lib.begin() + h->sh_offset, lib.begin() + h->sh_offset + h->sh_size), old_h);
}

// Every refusal names its reason and leaves the image as it was.
TYPED_TEST(Rehash, RefusesUnsoundImagesUnchanged) {
  using E = TypeParam;
  struct Case {
    const char *what;
    void (*damage)(Bytes &);
    const char *reason;
  } cases[] = {
      {"no SysV table", [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_HASH)->sh_type = SHT_PROGBITS;
       }, "no SysV hash table"},
      {"nbucket 0", [](Bytes &b) {
         put_as<E, typename E::HashUint>(b, section_of_type<E>(image_of(b), SHT_HASH)->sh_offset, 0);
       }, "nbucket is 0"},
      {"nchain below symbol count", [](Bytes &b) {
         put_as<E, typename E::HashUint>(b, section_of_type<E>(image_of(b), SHT_HASH)->sh_offset +
                                                sizeof(HashWord<E>), 2);
       }, "nchain 2 is less than the 4 dynamic symbols"},
      {"table past the end", [](Bytes &b) {
         put_as<E, typename E::HashUint>(b, section_of_type<E>(image_of(b), SHT_HASH)->sh_offset,
                                         0x40000000);
       }, "runs past the file"},
      {"table shares bytes with .dynstr", [](Bytes &b) {
         Image i = image_of(b);
         Shdr<E> *h = section_of_type<E>(i, SHT_HASH);
         Shdr<E> *s = section_of_type<E>(i, SHT_DYNSYM);
         Shdr<E> *str = shdr_at<E>(i, s->sh_link);
         // .dynstr now runs from the table through symbol 0 of .dynsym.
         str->sh_offset = h->sh_offset;
         str->sh_size = typename E::Uint(s->sh_offset + sizeof(Sym<E>) - h->sh_offset);
       }, "overlaps .dynstr"},
      {"sh_entsize 0", [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_DYNSYM)->sh_entsize = 0;
       }, "sh_entsize 0 is not the symbol size"},
      {"partial symbol", [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_DYNSYM)->sh_size += 1;
       }, "is not a multiple of sh_entsize"},
      {"dynsym past the end", [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_DYNSYM)->sh_offset = b.size() - 8;
       }, "lies outside the file"},
      {"name outside .dynstr", [](Bytes &b) {
         Shdr<E> *s = section_of_type<E>(image_of(b), SHT_DYNSYM);
         at<Sym<E>>(image_of(b), s->sh_offset + sizeof(Sym<E>))->st_name = 0xffff;
       }, "symbol 1: name offset 0xffff does not end inside"},
      {"name without NUL", [](Bytes &b) {
         Shdr<E> *s = section_of_type<E>(image_of(b), SHT_DYNSYM);
         Shdr<E> *str = shdr_at<E>(image_of(b), s->sh_link);
         str->sh_size = 6;  // "\0a\0b\0c": the NUL of "c" is cut off
       }, "does not end inside"},
      {"no .dynsym", [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_DYNSYM)->sh_type = SHT_PROGBITS;
       }, "cannot find _DYNSYM section."},
      {"link not a string table", [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_DYNSYM)->sh_link = 1;
       }, "cannot find section with name '.dynstr' and type 'STRTAB'."},
      {"link past the table", [](Bytes &b) {
         section_of_type<E>(image_of(b), SHT_DYNSYM)->sh_link = 999;
       }, "cannot find section with name '.dynstr' and type 'STRTAB'."},
      {"section table past the end", [](Bytes &b) {
         ehdr<E>(image_of(b))->e_shoff = b.size() - 10;
       }, "section header table at"},
  };
  for (auto &c : cases) {
    LibraryOptions o;
    o.sysv = true;
    o.gnu = false;
    o.symbols = {"a", "b", "c"};
    Bytes lib = make_library<E>(o);
    c.damage(lib);
    Bytes before = lib;
    testing::internal::CaptureStdout();
    Fault f = rehash<E>(image_of(lib));
    current_sink().drop_held();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(f) << c.what;
    EXPECT_NE(std::string(f.text).find(c.reason), std::string::npos)
        << c.what << ": " << f.text;
    EXPECT_EQ(lib, before) << c.what;
  }
}

}  // namespace
}  // namespace tovrin::test
