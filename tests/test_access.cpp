// Image access: the lookups and the validity tests.
#include <gtest/gtest.h>

#include "elf_builder.h"
#include "one_image.h"

namespace tovrin::test {
namespace {

template <typename E>
class Access : public ::testing::Test {};
using Classes = ::testing::Types<TOVRIN_TEST_TARGETS>;
TYPED_TEST_SUITE(Access, Classes);

TYPED_TEST(Access, SectionLookups) {
  using E = TypeParam;
  Bytes lib = make_library<E>(LibraryOptions());
  Image img = image_of(lib);
  // Lowest index wins; SHT_NULL finds section 0.
  EXPECT_EQ(section_of_type<E>(img, SHT_NULL), shdr_at<E>(img, 0));
  Shdr<E> *gnu = section_of_type<E>(img, SHT_GNU_HASH);
  ASSERT_TRUE(gnu);
  EXPECT_STREQ(section_name<E>(img, gnu), ".gnu.hash");
  section_of_type<E>(img, SHT_DYNSYM)->sh_type = SHT_GNU_HASH;
  EXPECT_EQ(section_of_type<E>(img, SHT_GNU_HASH), gnu);
  EXPECT_TRUE(has_gnu_hash<E>(img));
  // Without sections no section is found, whatever header 0 says; the
  // dynamic array alone says whether there is a GNU table.
  shdr_at<E>(img, 0)->sh_type = SHT_GNU_HASH;
  ehdr<E>(img)->e_shnum = 0;
  EXPECT_FALSE(section_of_type<E>(img, SHT_GNU_HASH));
  EXPECT_TRUE(has_gnu_hash<E>(img));
  dynamic_entry<E>(img, DT_GNU_HASH)->d_tag = 21;  // DT_DEBUG
  EXPECT_FALSE(has_gnu_hash<E>(img));
}

// GNU-style tables: .gnu.hash on every machine, .MIPS.xhash and
// DT_MIPS_XHASH only on MIPS; elsewhere their numbers mean something else.
TYPED_TEST(Access, GnuStyleTables) {
  using E = TypeParam;
  struct Case {
    const char *what;
    bool xhash;
    uint16_t machine;  // 0: as built
    bool gnu_style;
  } cases[] = {
      {".gnu.hash", false, 0, true},
      {".gnu.hash on MIPS", false, EM_MIPS, true},
      {".MIPS.xhash on MIPS", true, 0, true},
      {"the xhash numbers on x86-64", true, 62, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    LibraryOptions o;
    o.xhash = c.xhash;
    Bytes lib = make_library<E>(o);
    Image img = image_of(lib);
    if (c.machine) ehdr<E>(img)->e_machine = c.machine;
    EXPECT_EQ(bool(has_gnu_hash<E>(img)), c.gnu_style);
    Shdr<E> *sh = gnu_hash_section<E>(img);
    Dyn<E> *d = gnu_hash_entry<E>(img);
    ASSERT_EQ(sh != nullptr, c.gnu_style);
    ASSERT_EQ(d != nullptr, c.gnu_style);
    if (!c.gnu_style) continue;
    EXPECT_STREQ(section_name<E>(img, sh), c.xhash ? ".MIPS.xhash" : ".gnu.hash");
    EXPECT_EQ(int64_t(typename E::Sint(d->d_tag)), c.xhash ? DT_MIPS_XHASH : DT_GNU_HASH);
    EXPECT_EQ(uint64_t(d->d_val), uint64_t(sh->sh_addr));
  }
}

// A retired table's section takes the "old" name only when no other
// section's name is stored in the bytes that change.
TYPED_TEST(Access, RetiredNames) {
  using E = TypeParam;
  struct Case {
    const char *what;
    bool xhash;
    int64_t other_name_at;  // another section's sh_name, from the table's
    const char *retired;
  } cases[] = {
      {".gnu.hash", false, -1, ".old.hash"},
      {".gnu.hash with .hash in its tail", false, 4, ".old.hash"},
      {".gnu.hash with u.hash in its tail", false, 3, nullptr},
      {".MIPS.xhash", true, -1, ".old.x.hash"},
      {".MIPS.xhash with xhash in its tail", true, 6, nullptr},
      {".MIPS.xhash with hash in its tail", true, 7, ".old.x.hash"},
      {".MIPS.xhash with its NUL shared", true, 11, ".old.x.hash"},
      {"another name", false, -1, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    LibraryOptions o;
    o.xhash = c.xhash;
    Bytes lib = make_library<E>(o);
    Image img = image_of(lib);
    Shdr<E> *sh = gnu_hash_section<E>(img);
    Shdr<E> *text = section_of_type<E>(img, SHT_PROGBITS);
    if (std::string(c.what) == "another name")
      sh->sh_name += 1;
    else if (c.other_name_at >= 0)
      text->sh_name = uint32_t(sh->sh_name + c.other_name_at);
    const char *r = retired_name<E>(img, sh);
    if (c.retired)
      EXPECT_STREQ(r, c.retired);
    else
      EXPECT_EQ(r, nullptr) << r;
  }
}

TYPED_TEST(Access, EntrySizeIsTheStride) {
  using E = TypeParam;
  Bytes lib = make_library<E>(LibraryOptions());
  Image img = image_of(lib);
  // Re-lay the section headers with a larger stride at the end of the file.
  Ehdr<E> *eh = ehdr<E>(img);
  uint64_t n = eh->e_shnum, stride = sizeof(Shdr<E>) + 16, off = lib.size();
  Bytes copy(lib.begin() + eh->e_shoff, lib.begin() + eh->e_shoff + n * sizeof(Shdr<E>));
  lib.resize(off + n * stride);
  for (uint64_t i = 0; i < n; i++)
    memcpy(&lib[off + i * stride], &copy[i * sizeof(Shdr<E>)], sizeof(Shdr<E>));
  img = image_of(lib);
  ehdr<E>(img)->e_shoff = off;
  ehdr<E>(img)->e_shentsize = uint16_t(stride);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(shdr_at<E>(img, 3)), &lib[off + 3 * stride]);
  EXPECT_STREQ(section_name<E>(img, section_of_type<E>(img, SHT_DYNSYM)),
               ".dynsym");
}

TYPED_TEST(Access, OutOfBoundsGivesNull) {
  using E = TypeParam;
  Bytes lib = make_library<E>(LibraryOptions());
  Image img = image_of(lib);
  Ehdr<E> *eh = ehdr<E>(img);
  uint64_t last = eh->e_shnum - 1;
  EXPECT_TRUE(shdr_at<E>(img, last));
  EXPECT_FALSE(shdr_at<E>(img, last + 1));   // index past e_shnum
  Image cut{lib.data(), lib.size() - 1};          // last header one byte short
  EXPECT_FALSE(shdr_at<E>(cut, last));
  EXPECT_FALSE(phdr_at<E>(img, eh->e_phnum));
  // A name whose NUL lies outside the section-name table.
  Shdr<E> *sh = shdr_at<E>(img, 1);
  Shdr<E> *names = shdr_at<E>(img, eh->e_shstrndx);
  sh->sh_name = uint32_t(names->sh_size);
  EXPECT_FALSE(section_name<E>(img, sh));
  sh->sh_name = uint32_t(names->sh_size) - 1;
  EXPECT_STREQ(section_name<E>(img, sh), "");
  eh->e_shstrndx = 999;
  EXPECT_FALSE(section_name<E>(img, sh));
  // Offsets that would wrap around the address space.
  EXPECT_FALSE((at<uint8_t>(img, ~0ull, 2)));
  EXPECT_FALSE((at<uint32_t>(img, 4, ~0ull / 2)));
  EXPECT_TRUE((at<uint8_t>(img, lib.size(), 0)));
}

TYPED_TEST(Access, DynamicEntries) {
  using E = TypeParam;
  Bytes lib = make_library<E>(LibraryOptions());
  Image img = image_of(lib);
  Dyn<E> *strtab = dynamic_entry<E>(img, DT_STRTAB);
  ASSERT_TRUE(strtab);
  EXPECT_FALSE(dynamic_entry<E>(img, DT_NULL));
  EXPECT_FALSE(dynamic_entry<E>(img, DT_HASH));
  // A DT_GNU_HASH entry without an SHT_GNU_HASH section is no GNU hash table.
  section_of_type<E>(img, SHT_GNU_HASH)->sh_type = SHT_PROGBITS;
  EXPECT_TRUE(dynamic_entry<E>(img, DT_GNU_HASH));
  EXPECT_FALSE(has_gnu_hash<E>(img));
  // Only all bits of d_tag match (ELF64: a high word; ELF32: the sign).
  strtab->d_tag = typename E::Sint(typename E::Uint(DT_STRTAB) | (typename E::Uint(1) << (sizeof(typename E::Uint) * 8 - 1)));
  EXPECT_FALSE(dynamic_entry<E>(img, DT_STRTAB));
  strtab->d_tag = typename E::Sint(DT_STRTAB);
  // A tag behind DT_NULL is not found.
  Dyn<E> *soname = dynamic_entry<E>(img, DT_SONAME);
  ASSERT_TRUE(soname);
  (soname - 1)->d_tag = typename E::Sint(DT_NULL);
  EXPECT_FALSE(dynamic_entry<E>(img, DT_SONAME));
  // Without DT_NULL the walk stops at the end of the segment.
  Phdr<E> *dynph = phdr_of_type<E>(img, PT_DYNAMIC);
  uint64_t n = uint64_t(dynph->p_filesz) / sizeof(Dyn<E>);
  Dyn<E> *dyn = at<Dyn<E>>(img, dynph->p_offset, n);
  for (uint64_t i = 0; i < n; i++) dyn[i].d_tag = typename E::Sint(DT_NEEDED);
  EXPECT_FALSE(dynamic_entry<E>(img, 0x1234));
  // Only the first PT_DYNAMIC counts: point it at the real array's tail.
  dyn[n - 1].d_tag = typename E::Sint(DT_SONAME);
  Phdr<E> *load = phdr_of_type<E>(img, PT_LOAD);
  Phdr<E> saved = *load;
  load->p_type = PT_DYNAMIC;  // program header 0: a first, empty PT_DYNAMIC
  load->p_filesz = 0;
  EXPECT_FALSE(dynamic_entry<E>(img, DT_SONAME));
  *load = saved;
  EXPECT_TRUE(dynamic_entry<E>(img, DT_SONAME));
}

TYPED_TEST(Access, Validity) {
  using E = TypeParam;
  struct Case {
    const char *what;
    void (*change)(Bytes &);
    bool valid;
  } cases[] = {
      {"shared object", [](Bytes &) {}, true},
      {"executable", [](Bytes &b) { put_as<E, uint16_t>(b, 16, ET_EXEC); }, false},
      {"relocatable", [](Bytes &b) { put_as<E, uint16_t>(b, 16, ET_REL); }, false},
      {"bad magic", [](Bytes &b) { b[0] = 0x7e; }, false},
      {"the other byte order", [](Bytes &b) { b[EI_DATA] ^= 3; }, false},
      {"no byte order", [](Bytes &b) { b[EI_DATA] = 0; }, false},
      {"other class", [](Bytes &b) { b[EI_CLASS] ^= 3; }, false},
      // s390 is big-endian: a little-endian one is no s390 file.
      {"s390", [](Bytes &b) { put_as<E, uint16_t>(b, 18, EM_S390); }, !E::little_endian},
      {"alpha", [](Bytes &b) { put_as<E, uint16_t>(b, 18, EM_ALPHA); }, false},
  };
  for (auto &c : cases) {
    Bytes lib = make_library<E>(LibraryOptions());
    c.change(lib);
    EXPECT_EQ(bool(is_valid_elf<E>(image_of(lib))), c.valid) << c.what;
  }
  Bytes lib = make_library<E>(LibraryOptions());
  EXPECT_EQ(is_64bit_elf(image_of(lib)), sizeof(typename E::Uint) == 8);
}

}  // namespace
}  // namespace tovrin::test
