// ELF records and constants, laid over the mapped bytes of a file.
//
// A mapped ELF file gives no alignment guarantee for its records (a SysV
// hash table written behind a string table may start at an odd offset), and
// reading a misaligned uint32_t is undefined behaviour.  Every field is
// therefore a little-endian byte array with conversion operators that
// assemble the value with shifts, which compilers turn into one load on a
// little-endian machine.  Records are plain structs of such fields,
// templated over the ELF class.
#pragma once

#include <cstdint>
#include <cstring>

namespace tovrin {

template <typename T>
struct Le {
  uint8_t b[sizeof(T)];

  operator T() const {
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); i++) v |= T(b[i]) << (8 * i);
    return v;
  }
  Le &operator=(T v) {
    for (unsigned i = 0; i < sizeof(T); i++) b[i] = uint8_t(v >> (8 * i));
    return *this;
  }
  Le &operator+=(T v) { return *this = T(*this) + v; }
};

using U16 = Le<uint16_t>;
using U32 = Le<uint32_t>;
using U64 = Le<uint64_t>;
using I32 = Le<int32_t>;
using I64 = Le<int64_t>;

// e_ident
constexpr uint32_t ELF_MAGIC = 0x464c457f;  // "\x7fELF" read little-endian
constexpr int EI_CLASS = 4;
constexpr int EI_DATA = 5;
constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;

constexpr uint16_t ET_REL = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t ET_DYN = 3;

constexpr uint16_t EM_MIPS = 8;
constexpr uint16_t EM_S390 = 22;
constexpr uint16_t EM_ALPHA = 0x9026;

constexpr uint32_t SHT_NULL = 0;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_HASH = 5;
constexpr uint32_t SHT_DYNAMIC = 6;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_DYNSYM = 11;
constexpr uint32_t SHT_GNU_HASH = 0x6ffffff6;
constexpr uint32_t SHT_GNU_verdef = 0x6ffffffd;
constexpr uint32_t SHT_GNU_verneed = 0x6ffffffe;
constexpr uint32_t SHT_GNU_versym = 0x6fffffff;
constexpr uint32_t SHT_MIPS_XHASH = 0x7000002b;  // EM_MIPS only

constexpr uint64_t SHF_ALLOC = 2;

constexpr uint32_t PT_NULL = 0;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_DYNAMIC = 2;
constexpr uint32_t PT_INTERP = 3;
constexpr uint32_t PT_PHDR = 6;

constexpr uint32_t PF_W = 2;
constexpr uint32_t PF_R = 4;

constexpr int64_t DT_NULL = 0;
constexpr int64_t DT_NEEDED = 1;
constexpr int64_t DT_HASH = 4;
constexpr int64_t DT_STRTAB = 5;
constexpr int64_t DT_SYMTAB = 6;
constexpr int64_t DT_STRSZ = 10;
constexpr int64_t DT_SONAME = 14;
constexpr int64_t DT_RPATH = 15;
constexpr int64_t DT_RUNPATH = 29;
constexpr int64_t DT_GNU_HASH = 0x6ffffef5;
constexpr int64_t DT_VERSYM = 0x6ffffff0;
// Processor-specific tags, meant as named only on EM_MIPS.
constexpr int64_t DT_MIPS_SYMTABNO = 0x70000011;
constexpr int64_t DT_MIPS_GOTSYM = 0x70000013;
constexpr int64_t DT_MIPS_RLD_MAP_REL = 0x70000035;
constexpr int64_t DT_MIPS_XHASH = 0x70000036;

constexpr uint8_t STT_NOTYPE = 0;
constexpr uint8_t STT_OBJECT = 1;
constexpr uint8_t STT_FUNC = 2;
constexpr uint8_t STT_SECTION = 3;
constexpr uint8_t STT_GNU_IFUNC = 10;

// One trait per ELF class.  `Uint` is the class's address/offset width;
// Elf32_Word and Elf64_Word are both 32 bits and stay U32 below.
struct Elf64 {
  using Uint = uint64_t;
  using Sint = int64_t;
  using UL = U64;
  using SL = I64;
  static constexpr uint8_t klass = ELFCLASS64;
  static constexpr const char *name = "64";
};

struct Elf32 {
  using Uint = uint32_t;
  using Sint = int32_t;
  using UL = U32;
  using SL = I32;
  static constexpr uint8_t klass = ELFCLASS32;
  static constexpr const char *name = "32";
};

template <typename E>
struct Ehdr {
  uint8_t e_ident[16];
  U16 e_type;
  U16 e_machine;
  U32 e_version;
  typename E::UL e_entry;
  typename E::UL e_phoff;
  typename E::UL e_shoff;
  U32 e_flags;
  U16 e_ehsize;
  U16 e_phentsize;
  U16 e_phnum;
  U16 e_shentsize;
  U16 e_shnum;
  U16 e_shstrndx;
};

template <typename E>
struct Shdr {
  U32 sh_name;
  U32 sh_type;
  typename E::UL sh_flags;
  typename E::UL sh_addr;
  typename E::UL sh_offset;
  typename E::UL sh_size;
  U32 sh_link;
  U32 sh_info;
  typename E::UL sh_addralign;
  typename E::UL sh_entsize;
};

// The two classes order the program header differently: ELF64 moves p_flags
// up to keep the 64-bit fields aligned.
template <typename E>
struct Phdr;

template <>
struct Phdr<Elf64> {
  U32 p_type;
  U32 p_flags;
  U64 p_offset;
  U64 p_vaddr;
  U64 p_paddr;
  U64 p_filesz;
  U64 p_memsz;
  U64 p_align;
};

template <>
struct Phdr<Elf32> {
  U32 p_type;
  U32 p_offset;
  U32 p_vaddr;
  U32 p_paddr;
  U32 p_filesz;
  U32 p_memsz;
  U32 p_flags;
  U32 p_align;
};

// Likewise Elf32_Sym puts st_value and st_size before st_info.
template <typename E>
struct Sym;

template <>
struct Sym<Elf64> {
  U32 st_name;
  uint8_t st_info;
  uint8_t st_other;
  U16 st_shndx;
  U64 st_value;
  U64 st_size;
  uint8_t type() const { return st_info & 0xf; }
};

template <>
struct Sym<Elf32> {
  U32 st_name;
  U32 st_value;
  U32 st_size;
  uint8_t st_info;
  uint8_t st_other;
  U16 st_shndx;
  uint8_t type() const { return st_info & 0xf; }
};

template <typename E>
struct Dyn {
  typename E::SL d_tag;
  typename E::UL d_val;  // d_un: d_val and d_ptr share the word
};

static_assert(sizeof(Ehdr<Elf64>) == 64 && sizeof(Ehdr<Elf32>) == 52);
static_assert(sizeof(Shdr<Elf64>) == 64 && sizeof(Shdr<Elf32>) == 40);
static_assert(sizeof(Phdr<Elf64>) == 56 && sizeof(Phdr<Elf32>) == 32);
static_assert(sizeof(Sym<Elf64>) == 24 && sizeof(Sym<Elf32>) == 16);
static_assert(sizeof(Dyn<Elf64>) == 16 && sizeof(Dyn<Elf32>) == 8);
static_assert(alignof(Shdr<Elf64>) == 1, "records must be byte-aligned");

}  // namespace tovrin
