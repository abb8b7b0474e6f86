// The listing (-l): its exact text on a synthetic image, and damaged images
// that must list what they can without reading outside the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "elf_builder.h"
#include "core/report.h"
#include "run_tool.h"
#include "one_image.h"

namespace tovrin::test {
namespace {

// The listing of `b`, made in place over an exactly sized heap copy so that
// AddressSanitizer sees any read past the end of the file.
template <typename E>
std::string listing(const Bytes &b) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size()]);
  memcpy(copy.get(), b.data(), b.size());
  testing::internal::CaptureStdout();
  list_headers<E>(Image{copy.get(), b.size()}, current_sink());
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(memcmp(copy.get(), b.data(), b.size()), 0) << "the listing wrote";
  return out;
}

std::string golden_path(const char *name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/golden/" + name;
}

template <typename E>
Shdr<E> &shdr(Bytes &b, uint64_t i) { return *shdr_at<E>(image_of(b), i); }

// An AArch64 image with every cell that stretches or wraps: a 19-character
// name, type 12, .gnu.hash, 64 KiB alignment, addresses above 2^32, ends past
// 2^32, segment types 6 and 7, and enough sections to reach index 100.
Bytes synthetic() {
  using E = Elf64;
  ElfBuilder<E> eb;
  eb.machine = 183;
  eb.add({".text", SHT_PROGBITS, Bytes(0x40, 0xc3), 16});
  eb.add({".gnu.hash", SHT_GNU_HASH, Bytes(0x1c, 0), 8});
  eb.add({".note.my.long.name1", 12, Bytes(4, 0), 4});
  eb.add({".dynsym", SHT_DYNSYM, Bytes(0x30, 0), 8, sizeof(Sym<E>)});
  eb.add({".high", SHT_PROGBITS, Bytes(0x10, 0), 8});
  eb.add({".wrap", SHT_PROGBITS, Bytes(0x10, 0), 8});
  ElfBuilder<E>::Section bss{".bss", SHT_NOBITS, {}, 8};
  bss.size = 0x100;
  eb.add(bss);
  while (eb.sections.size() < 101) eb.add({".s" + std::to_string(eb.sections.size()), SHT_PROGBITS, Bytes(1, 0), 1});
  eb.segments = {{PT_PHDR, 0, 0, 8},         {PT_LOAD, 0, 5, 0x10000},
                 {PT_LOAD, 6, 7, 0x10000, 0x100}, {7, 1, 1, 8},
                 {0x6474e551, 0, 0, 16},     {PT_DYNAMIC, 4, 4, 8}};
  Bytes b = eb.build();

  shdr<E>(b, 5).sh_addr = 0x100001000ull;  // prints as 0x00001000
  shdr<E>(b, 6).sh_addr = 0xfffff000ull;   // its end wraps to 0x00001000
  shdr<E>(b, 6).sh_size = 0x2000;
  shdr<E>(b, 7).sh_addralign = 0x10000;
  shdr<E>(b, 100).sh_addralign = 0x200000;
  phdr<E>(b, 0)->p_offset = phdr<E>(b, 0)->p_vaddr = sizeof(Ehdr<E>);
  phdr<E>(b, 0)->p_filesz = phdr<E>(b, 0)->p_memsz = 6 * sizeof(Phdr<E>);
  phdr<E>(b, 4)->p_filesz = phdr<E>(b, 4)->p_memsz = 0;
  phdr<E>(b, 1)->p_vaddr = 0x100000000ull;
  phdr<E>(b, 1)->p_offset = 0x100000000ull;
  phdr<E>(b, 2)->p_vaddr = 0xfffff000ull;
  phdr<E>(b, 2)->p_memsz = 0x2000;
  phdr<E>(b, 2)->p_align = 0x200000;
  return b;
}

// `tovrin -l` on a file holding `b` prints `expected`, and nothing else, and
// leaves the file as it was.
void expect_tool_lists(const Bytes &b, const std::string &expected) {
  std::string file = scratch_dir() + "/list.so";
  write_file(file, b);
  RunResult r = run_tool({"-l", file});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
  std::string after = read_file(file);
  EXPECT_TRUE(after.size() == b.size() && memcmp(after.data(), b.data(), b.size()) == 0);
}

// The same for several images in one run of the tool, whose lines then
// start with their file's name.
void expect_tool_lists(const std::vector<std::pair<Bytes, std::string>> &all) {
  std::vector<std::string> args{"-l"};
  for (size_t i = 0; i < all.size(); i++) {
    args.push_back(scratch_dir() + "/list" + std::to_string(i) + ".so");
    write_file(args.back(), all[i].first);
  }
  RunResult r = run_tool(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> got(all.size()), prefix;
  for (size_t i = 0; i < all.size(); i++) prefix.push_back(args[i + 1] + ": ");
  size_t k = 0;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    end = end == std::string::npos ? r.out.size() : end + 1;
    std::string_view line(r.out.data() + at, end - at);
    at = end;
    for (size_t i = 0; i < all.size(); i++)
      if (line.starts_with(prefix[i])) k = i, line.remove_prefix(prefix[i].size());
    got[k] += line;
  }
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(got[i], all[i].second) << args[i + 1];
    std::string after = read_file(args[i + 1]);
    const Bytes &b = all[i].first;
    EXPECT_TRUE(after.size() == b.size() && memcmp(after.data(), b.data(), b.size()) == 0);
  }
}

// Set TOVRIN_UPDATE_GOLDEN=1 to rewrite the file from the current output;
// read the diff before committing it.
TEST(Listing, SyntheticGolden) {
  Bytes b = synthetic();
  std::string out = listing<Elf64>(b), path = golden_path("list_synthetic.txt");
  if (getenv("TOVRIN_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << out;
  }
  EXPECT_EQ(out, read_file(path));

  // The same text through the tool itself, which leaves the file as it was.
  expect_tool_lists(b, out);
}

// A big-endian library lists the same rows as its little-endian twin, in
// either class.
TEST(Listing, ByteOrderDoesNotShow) {
  LibraryOptions o;
  o.sysv = true;
  Bytes le64 = make_library<Elf64>(o), be64 = make_library<Elf64BE>(o);
  Bytes le32 = make_library<Elf32>(o), be32 = make_library<Elf32BE>(o);
  EXPECT_EQ(listing<Elf64BE>(be64), listing<Elf64>(le64));
  EXPECT_EQ(listing<Elf32BE>(be32), listing<Elf32>(le32));
  expect_tool_lists(be64, listing<Elf64>(le64));
}

template <typename E>
class DamagedListing : public ::testing::Test {};
using Classes = ::testing::Types<TOVRIN_TEST_TARGETS>;
TYPED_TEST_SUITE(DamagedListing, Classes);

TYPED_TEST(DamagedListing, ListsWhatItCan) {
  using E = TypeParam;
  using Uint = typename E::Uint;
  Bytes base = make_library<E>(LibraryOptions());
  constexpr int shn = 7;  // make_library's sections
  ASSERT_EQ(ehdr<E>(image_of(base))->e_shnum, shn);
  const std::string shtab = "section header table out of bounds";
  const std::string phtab = "program header table out of bounds";

  struct Case {
    const char *what;
    std::function<void(Bytes &, Ehdr<E> &)> damage;
    // Each text and how often it must appear in the listing.
    std::vector<std::pair<std::string, int>> expect;
  } cases[] = {
      {"section table past the end", [](Bytes &b, Ehdr<E> &eh) { eh.e_shoff = b.size(); },
       {{shtab, 1}, {".dynsym", 0}, {"(_    LOAD)", 2}}},
      {"section table offset that wraps", [](Bytes &, Ehdr<E> &eh) { eh.e_shoff = Uint(-8); },
       {{shtab, 1}, {".dynsym", 0}}},
      {"program table past the end", [](Bytes &b, Ehdr<E> &eh) { eh.e_phoff = b.size() + 100; },
       {{phtab, 1}, {"(_", 0}, {".dynsym", 1}}},
      {"file cut inside the section table",
       [](Bytes &b, Ehdr<E> &eh) { b.resize(eh.e_shoff + 3 * sizeof(Shdr<E>) + 10); },
       // The name table's header is cut off too.
       {{" # 2    |       <bad name> | 0x0000000B (  DYNSYM)", 1},
        {" # 3    |     <bad offset>\n", 1},
        {"<bad offset>", shn - 3}}},
      {"file cut behind the ELF header", [](Bytes &b, Ehdr<E> &) { b.resize(sizeof(Ehdr<E>)); },
       {{shtab, 1}, {phtab, 1}}},
      {"file shorter than an ELF header", [](Bytes &b, Ehdr<E> &) { b.resize(20); },
       {{"<ELF header out of bounds, file size 0x14>", 1}, {"** Listing", 0}}},
      {"e_shstrndx past the table", [](Bytes &, Ehdr<E> &eh) { eh.e_shstrndx = shn + 5; },
       {{"<bad name>", shn}}},
      {"e_shstrndx names the null section", [](Bytes &, Ehdr<E> &eh) { eh.e_shstrndx = 0; },
       {{"<bad name>", shn}}},
      {"name table past the end",
       [](Bytes &b, Ehdr<E> &eh) { shdr<E>(b, eh.e_shstrndx).sh_offset = b.size() - 2; },
       {{"<bad name>", shn}}},
      {"a name past the end of the name table",
       [](Bytes &b, Ehdr<E> &eh) { shdr<E>(b, 2).sh_name = shdr<E>(b, eh.e_shstrndx).sh_size; },
       {{" # 2    |       <bad name> | 0x0000000B (  DYNSYM)", 1}, {"<bad name>", 1}}},
      {"name table cut inside the last name",
       [](Bytes &b, Ehdr<E> &eh) {
         Shdr<E> &st = shdr<E>(b, eh.e_shstrndx);
         st.sh_size = st.sh_name + 3;
       },
       {{"<bad name>", 1}, {".shstrtab", 0}, {".dynstr", 1}}},
      {"section entries smaller than a record", [](Bytes &, Ehdr<E> &eh) { eh.e_shentsize = 10; },
       {{"<section header entries of 10 bytes are smaller than a record", 1}, {".dynsym", 0}}},
      {"program entries of zero bytes", [](Bytes &, Ehdr<E> &eh) { eh.e_phentsize = 0; },
       {{"<program header entries of 0 bytes are smaller than a record", 1}, {"(_", 0}}},
      {"no sections", [](Bytes &, Ehdr<E> &eh) { eh.e_shnum = 0; },
       {{"** Listing sections\nsection | ____________name | type_________________ | vaddr________________ "
         "| offset_______________ | ____size | _align \n** Listing segments\n", 1}}},
      {"count far beyond the file", [](Bytes &, Ehdr<E> &eh) { eh.e_shnum = 0xffff; },
       {{"#65534    |     <bad offset>\n", 1}, {".dynsym", 1}}},
  };
  // The tool prints the same, in one run over them all, and leaves each
  // file alone.
  std::vector<std::pair<Bytes, std::string>> through_tool;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = base;
    c.damage(b, *reinterpret_cast<Ehdr<E> *>(b.data()));
    std::string out = listing<E>(b);
    EXPECT_EQ(out.rfind("** ELF headers\n", 0), 0u);
    for (auto &[text, n] : c.expect) {
      int found = 0;
      for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) found++;
      EXPECT_EQ(found, n) << '"' << text << "\" in\n" << out;
    }
    if (b.size() < sizeof(Ehdr<E>)) continue;  // the tool refuses such a file
    through_tool.emplace_back(b, out);
  }
  expect_tool_lists(through_tool);
}

}  // namespace
}  // namespace tovrin::test
