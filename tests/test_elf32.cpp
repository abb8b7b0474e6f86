// ELF32 on real 32-bit libraries, built here by gcc -m32 (i386) and by clang
// for arm-linux-gnueabihf with lld and with bfd:
//   - the Elf32 records read what readelf reads (Elf32_Phdr and Elf32_Sym
//     order their fields unlike the ELF64 records);
//   - after every edit of the real tool, a lookup done the way a loader does
//     it (DT_HASH, DT_SYMTAB and DT_STRTAB through the PT_LOAD segments)
//     finds every defined symbol;
//   - files the process cannot map are refused, and left as they were.
// A toolchain that cannot build here skips its cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "core/view.h"
#include "elf_builder.h"
#include "lookup.h"
#include "run_tool.h"
#include "one_image.h"

namespace tovrin::test {
namespace {

using E = Elf32;

struct Toolchain {
  const char *name;
  const char *cc;
  uint16_t machine;
};

void PrintTo(const Toolchain &t, std::ostream *os) { *os << t.name; }

const Toolchain kToolchains[] = {
    {"i386_gcc_bfd", "gcc -m32 -fuse-ld=bfd", 3},
    {"armhf_clang_lld", "clang --target=arm-linux-gnueabihf -fuse-ld=lld", 40},
    {"armhf_clang_bfd", "clang --target=arm-linux-gnueabihf -fuse-ld=bfd", 40},
};

// Functions with versioned names, a weak one, data, TLS, and undefined
// references: every kind of symbol readelf shows differently.
const char *kSource =
    "int fn_0(void) { return 3; }\n"
    "int fn_1(void) { return 10; }\n"
    "int fn_2(void) { return 17; }\n"
    "__attribute__((weak)) int weak_fn(void) { return 2; }\n"
    "int data_obj[4] = {1};\n"
    "__thread int tls_var = 1;\n"
    "extern int puts(const char *);\n"
    "int say(void) { return puts(\"hi\"); }\n";

std::string shell(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// Builds the library for a toolchain and hash style, as a fresh copy that
// the test may edit; "" when it cannot.  Each is compiled once per process:
// the tests of several toolchains often run in one.
std::string build(const Toolchain &tc, const char *style) {
  std::string dir = scratch_dir(), base = dir + "/" + tc.name + "." + style;
  std::string built = base + ".built";
  if (!std::filesystem::exists(built)) {
    std::ofstream(dir + "/lib32.c") << kSource;
    std::ofstream(dir + "/lib32.map") << "V1 { global: *; };\n";
    int st = -1;
    shell(std::string(tc.cc) + " -shared -fPIC -O1 -o " + built + " " + dir +
              "/lib32.c -Wl,--version-script=" + dir + "/lib32.map -Wl,--hash-style=" + style,
          &st);
    if (st != 0) {
      std::filesystem::remove(built);
      return "";
    }
  }
  std::filesystem::copy_file(built, base + ".so", std::filesystem::copy_options::overwrite_existing);
  return base + ".so";
}

uint64_t hex(const std::string &s) { return std::stoull(s, nullptr, 16); }

std::vector<std::vector<std::string>> rows(const std::string &text) {
  std::vector<std::vector<std::string>> r;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (!w.empty()) r.push_back(w);
  }
  return r;
}

class Elf32Library : public ::testing::TestWithParam<Toolchain> {
 protected:
  std::string lib;
  Bytes bytes;
  void SetUp() override {
    lib = build(GetParam(), "gnu");
    if (lib.empty()) GTEST_SKIP() << GetParam().cc << " cannot build here";
    bytes.clear();
    std::string s = read_file(lib);
    bytes.assign(s.begin(), s.end());
  }
};

TEST_P(Elf32Library, RecordsReadWhatReadelfReads) {
  Image img = image_of(bytes);
  ASSERT_FALSE(check_elf_header(img));
  ASSERT_FALSE(is_64bit_elf(img));
  Ehdr<E> *eh = ehdr<E>(img);
  EXPECT_EQ(eh->e_machine, GetParam().machine);

  // Program headers: Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align,
  // where Flg is one to three words of R, W, E.
  size_t i = 0;
  for (auto &w : rows(shell("readelf -lW " + lib))) {
    if (w.size() < 8 || w[1].rfind("0x", 0) != 0 || w[0] == "Type") continue;
    Phdr<E> *ph = phdr_at<E>(img, i);
    ASSERT_NE(ph, nullptr) << "readelf shows more than " << i << " headers";
    uint32_t flags = 0;
    for (size_t k = 6; k + 1 < w.size(); k++)
      for (char c : w[k]) flags |= c == 'R' ? 4 : c == 'W' ? 2 : c == 'E' ? 1 : 0;
    SCOPED_TRACE("program header " + std::to_string(i) + " " + w[0]);
    EXPECT_EQ(ph->p_offset, hex(w[1]));
    EXPECT_EQ(ph->p_vaddr, hex(w[2]));
    EXPECT_EQ(ph->p_paddr, hex(w[3]));
    EXPECT_EQ(ph->p_filesz, hex(w[4]));
    EXPECT_EQ(ph->p_memsz, hex(w[5]));
    EXPECT_EQ(ph->p_flags, flags);
    EXPECT_EQ(ph->p_align, hex(w.back()));
    i++;
  }
  EXPECT_EQ(i, eh->e_phnum);

  // Section headers: [Nr] Name Type Addr Off Size ES [Flg] Lk Inf Al.
  size_t secs = 0;
  for (auto &w : rows(shell("readelf -SW " + lib))) {
    if (w[0] != "[" && (w[0].size() < 2 || w[0][0] != '[' || w[0] == "[Nr]"))
      continue;
    size_t at = w[0] == "[" ? 2 : 1;  // "[ 1]" splits in two words
    uint64_t idx = std::stoull(w[at - 1].substr(w[at - 1][0] == '[' ? 1 : 0));
    if (idx == 0) continue;  // no name column
    Shdr<E> *sh = shdr_at<E>(img, idx);
    ASSERT_NE(sh, nullptr);
    SCOPED_TRACE("section " + w[at]);
    const char *name = section_name<E>(img, sh);
    EXPECT_STREQ(name ? name : "", w[at].c_str());
    EXPECT_EQ(sh->sh_addr, hex(w[at + 2]));
    EXPECT_EQ(sh->sh_offset, hex(w[at + 3]));
    EXPECT_EQ(sh->sh_size, hex(w[at + 4]));
    EXPECT_EQ(sh->sh_entsize, hex(w[at + 5]));
    size_t n = w.size();
    EXPECT_EQ(sh->sh_link, std::stoull(w[n - 3]));
    EXPECT_EQ(sh->sh_info, std::stoull(w[n - 2]));
    EXPECT_EQ(sh->sh_addralign, std::stoull(w[n - 1]));
    secs++;
  }
  EXPECT_EQ(secs + 1, eh->e_shnum);

  // Dynamic symbols: Num: Value Size Type Bind Vis Ndx Name[@version].
  View<E> v;
  ASSERT_FALSE(make_view<E>(img, v));
  Shdr<E> *dynsym = &v.shdrs[v.dynsym_idx], *dynstr = &v.shdrs[v.dynstr_idx];
  Sym<E> *syms = at<Sym<E>>(img, dynsym->sh_offset, symbol_count<E>(dynsym));
  const std::map<std::string, unsigned> types{
      {"NOTYPE", 0}, {"OBJECT", 1}, {"FUNC", 2}, {"SECTION", 3}, {"TLS", 6}};
  const std::map<std::string, unsigned> binds{{"LOCAL", 0}, {"GLOBAL", 1}, {"WEAK", 2}};
  size_t nsyms = 0;
  for (auto &w : rows(shell("readelf --dyn-syms -W " + lib))) {
    if (w.size() < 7 || w[0].back() != ':' || w[0] == "Num:") continue;
    uint64_t k = std::stoull(w[0]);
    ASSERT_LT(k, symbol_count<E>(dynsym));
    const Sym<E> &s = syms[k];
    std::string name = w.size() > 7 ? w[7].substr(0, w[7].find('@')) : "";
    SCOPED_TRACE("symbol " + std::to_string(k) + " " + name);
    // bfd for ARM exports section symbols; readelf names them by section.
    if (w[3] != "SECTION") {
      EXPECT_STREQ(reinterpret_cast<char *>(img.data) + dynstr->sh_offset + s.st_name,
                   name.c_str());
    }
    EXPECT_EQ(s.st_value, hex(w[1]));
    EXPECT_EQ(s.st_size, std::stoull(w[2], nullptr, 0));
    ASSERT_TRUE(types.count(w[3])) << w[3];
    EXPECT_EQ(s.type(), types.at(w[3]));
    EXPECT_EQ(s.st_info >> 4, binds.at(w[4]));
    uint16_t ndx = w[6] == "UND" ? 0 : w[6] == "ABS" ? 0xfff1 : uint16_t(std::stoul(w[6]));
    EXPECT_EQ(s.st_shndx, ndx);
    nsyms++;
  }
  EXPECT_EQ(nsyms, symbol_count<E>(dynsym));
}

// Every defined dynamic symbol is found, at its own index, under its name,
// except `gone`, which must not be found.
void expect_all_found(const std::string &lib, const char *gone = nullptr) {
  std::string s = read_file(lib);
  Bytes b(s.begin(), s.end());
  Image img = image_of(b);
  View<E> v;
  ASSERT_FALSE(make_view<E>(img, v));
  Shdr<E> *dynsym = &v.shdrs[v.dynsym_idx], *dynstr = &v.shdrs[v.dynstr_idx];
  Sym<E> *syms = at<Sym<E>>(img, dynsym->sh_offset, symbol_count<E>(dynsym));
  int found = 0;
  for (uint32_t k = 1; k < symbol_count<E>(dynsym); k++) {
    // Loaders look up only defined global and weak symbols.
    if (syms[k].st_shndx == 0 || syms[k].st_info >> 4 == 0) continue;
    const char *name = reinterpret_cast<char *>(img.data) + dynstr->sh_offset +
                       syms[k].st_name;
    EXPECT_EQ(loader_lookup<E>(img, name), k) << name;
    found++;
  }
  EXPECT_GE(found, 6);
  if (gone) {
    EXPECT_EQ(loader_lookup<E>(img, gone), 0u) << gone;
  }
}

TEST_P(Elf32Library, ConversionFindsEverySymbol) {
  for (const char *style : {"gnu", "both"}) {
    SCOPED_TRACE(style);
    std::string f = build(GetParam(), style);
    RunResult r = run_tool({f});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_all_found(f);
    // The file has no GNU hash section now: a second run changes nothing.
    std::string once = read_file(f);
    EXPECT_EQ(run_tool({f}).status, 0);
    EXPECT_TRUE(read_file(f) == once) << "a second run changed the file";
  }
}

TEST_P(Elf32Library, RebuildRefillsAJunkTable) {
  std::string f = build(GetParam(), "sysv");
  std::string s = read_file(f);
  Bytes b(s.begin(), s.end());
  Shdr<E> *hash = section_of_type<E>(image_of(b), SHT_HASH);
  ASSERT_NE(hash, nullptr);
  for (uint64_t o = hash->sh_offset + 8; o < hash->sh_offset + hash->sh_size; o++)
    b[o] = uint8_t(o * 37);
  write_file(f, b);
  RunResult r = run_tool({"-r", f});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_all_found(f);
}

TEST_P(Elf32Library, RenameOnGnuAndSysvLibraries) {
  for (const char *style : {"sysv", "gnu"}) {
    SCOPED_TRACE(style);
    std::string f = build(GetParam(), style);
    RunResult r = run_tool({"-f", "fn_1", "-t", "fx_1", f});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_all_found(f, "fn_1");
    std::string s = read_file(f);
    Bytes b(s.begin(), s.end());
    EXPECT_NE(loader_lookup<E>(image_of(b), "fx_1"), 0u);
  }
}

TEST_P(Elf32Library, ListingShowsTheFileUnchanged) {
  RunResult r = run_tool({"-l", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(lib) == std::string(bytes.begin(), bytes.end()))
      << "-l changed the file";
  char machine[32];
  snprintf(machine, sizeof machine, "- machine: 0x%02x\n", GetParam().machine);
  EXPECT_NE(r.out.find(machine), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" .dynsym | 0x0000000B (  DYNSYM)"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Real, Elf32Library, ::testing::ValuesIn(kToolchains),
                         [](const auto &info) { return std::string(info.param.name); });

// A library mapped just below 4 GiB: behind its segments there is no room
// for the new tables in a 32-bit address space, so an ELF32 file is refused
// and left as it was, where the same ELF64 layout converts.
template <typename C>
Bytes mapped_near_the_top() {
  LibraryOptions o;
  o.symbols.clear();
  for (int i = 0; i < 300; i++) o.symbols.push_back("symbol_" + std::to_string(i));
  Bytes b = make_library<C>(o);
  Image img = image_of(b);
  using U = typename C::Uint;
  Phdr<C> *text = phdr_at<C>(img, 0), *data = phdr_at<C>(img, 1);
  uint64_t span = (uint64_t(text->p_memsz) + 0xfff) / 0x1000 * 0x1000;
  uint64_t top = (uint64_t(1) << 32) - span;  // < 4 KiB left; the tables need 7
  // Every address moves with its segment, as a linker would have put them.
  uint64_t data0 = data->p_vaddr, text_by = top - text->p_vaddr,
           data_by = top - 0x2000 - data0;
  auto by = [&](uint64_t a) { return a >= data0 ? data_by : text_by; };
  for (uint64_t i = 0; i < phnum<C>(img); i++) {
    Phdr<C> *ph = phdr_at<C>(img, i);
    ph->p_vaddr = ph->p_paddr = U(ph->p_vaddr + by(ph->p_vaddr));
  }
  for (uint64_t i = 1; i < shnum<C>(img); i++) {
    Shdr<C> *sh = shdr_at<C>(img, i);
    if (uint64_t(sh->sh_flags) & SHF_ALLOC) sh->sh_addr = U(sh->sh_addr + by(sh->sh_addr));
  }
  for (int64_t tag : {DT_STRTAB, DT_SYMTAB, DT_GNU_HASH}) {
    Dyn<C> *d = dynamic_entry<C>(img, tag);
    d->d_val = U(d->d_val + by(d->d_val));
  }
  // Loaders take PT_LOADs in address order.
  std::swap(*text, *data);
  return b;
}

TEST(Elf32, NoAddressSpaceLeftBelow4GiB) {
  std::string f = scratch_dir() + "/top32.so";
  Bytes b = mapped_near_the_top<Elf32>();
  write_file(f, b);
  RunResult r = run_tool({f});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no address space"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(f) == std::string(b.begin(), b.end())) << "the file changed";

  write_file(f, mapped_near_the_top<Elf64>());
  r = run_tool({f});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A file larger than the address space is refused before anything is
// mapped: a 32-bit build cannot map 4 GiB, and a 64-bit one still lists it.
TEST(Elf32, FileBeyondTheAddressSpace) {
  std::string f = scratch_dir() + "/huge.so";
  LibraryOptions o;
  write_file(f, make_library<E>(o));
  if (truncate(f.c_str(), (off_t(1) << 32) + 4096) != 0)
    GTEST_SKIP() << "this file system holds no sparse 4 GiB file";
  if (sizeof(size_t) < 8) {
    for (std::vector<std::string> args : {std::vector<std::string>{f},
                                          {"-r", f}, {"-l", f}}) {
      RunResult r = run_tool(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("too large to map"), std::string::npos) << r.err;
    }
  } else {
    EXPECT_EQ(run_tool({"-l", f}).status, 0);
  }
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (off_t(1) << 32) + 4096);
  EXPECT_EQ(st.st_blocks * 512 < (off_t(1) << 20), true) << "the file was written";
  unlink(f.c_str());
}

}  // namespace
}  // namespace tovrin::test
