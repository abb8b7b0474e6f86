// ELF records and constants, laid over the mapped bytes of a file.
//
// A mapped ELF file gives no alignment guarantee for its records (a SysV
// hash table written behind a string table may start at an odd offset), and
// reading a misaligned uint32_t is undefined behaviour.  Every field is
// therefore a byte array in the file's byte order, with conversion operators
// that assemble the value with shifts, which compilers turn into one load
// (and a byte swap, where the orders differ).  Records are plain structs of
// such fields, templated over the ELF target: its class and its byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tovrin {

template <typename T, bool LittleEndian>
struct Int {
  uint8_t b[sizeof(T)];

  static constexpr unsigned byte(unsigned i) {
    return LittleEndian ? i : unsigned(sizeof(T)) - 1 - i;
  }
  operator T() const {
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); i++) v |= T(b[byte(i)]) << (8 * i);
    return v;
  }
  Int &operator=(T v) {
    for (unsigned i = 0; i < sizeof(T); i++) b[byte(i)] = uint8_t(v >> (8 * i));
    return *this;
  }
  Int &operator+=(T v) { return *this = T(*this) + v; }
};

// e_ident
constexpr char ELF_MAGIC[4] = {0x7f, 'E', 'L', 'F'};
constexpr int EI_CLASS = 4;
constexpr int EI_DATA = 5;
constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint8_t ELFDATA2MSB = 2;

constexpr uint16_t ET_REL = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t ET_DYN = 3;

constexpr uint16_t EM_MIPS = 8;
constexpr uint16_t EM_S390 = 22;
constexpr uint16_t EM_ALPHA = 0x9026;

// Extended numbering: a header field too narrow for its value says so, and
// section header 0 holds the value.
constexpr uint16_t SHN_LORESERVE = 0xff00;
constexpr uint16_t SHN_XINDEX = 0xffff;
constexpr uint16_t PN_XNUM = 0xffff;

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
constexpr uint32_t PT_GNU_RELRO = 0x6474e552;

constexpr uint32_t PF_W = 2;
constexpr uint32_t PF_R = 4;

constexpr int64_t DT_NULL = 0;
constexpr int64_t DT_NEEDED = 1;
constexpr int64_t DT_PLTRELSZ = 2;
constexpr int64_t DT_HASH = 4;
constexpr int64_t DT_STRTAB = 5;
constexpr int64_t DT_SYMTAB = 6;
constexpr int64_t DT_RELA = 7;
constexpr int64_t DT_RELASZ = 8;
constexpr int64_t DT_STRSZ = 10;
constexpr int64_t DT_SONAME = 14;
constexpr int64_t DT_RPATH = 15;
constexpr int64_t DT_REL = 17;
constexpr int64_t DT_RELSZ = 18;
constexpr int64_t DT_PLTREL = 20;
constexpr int64_t DT_JMPREL = 23;
constexpr int64_t DT_INIT_ARRAY = 25;
constexpr int64_t DT_FINI_ARRAY = 26;
constexpr int64_t DT_INIT_ARRAYSZ = 27;
constexpr int64_t DT_FINI_ARRAYSZ = 28;
constexpr int64_t DT_RUNPATH = 29;
constexpr int64_t DT_PREINIT_ARRAY = 32;
constexpr int64_t DT_PREINIT_ARRAYSZ = 33;
constexpr int64_t DT_RELRSZ = 35;
constexpr int64_t DT_RELR = 36;
constexpr int64_t DT_GNU_HASH = 0x6ffffef5;
constexpr int64_t DT_VERSYM = 0x6ffffff0;
constexpr int64_t DT_VERDEF = 0x6ffffffc;
constexpr int64_t DT_VERDEFNUM = 0x6ffffffd;
constexpr int64_t DT_VERNEED = 0x6ffffffe;
constexpr int64_t DT_VERNEEDNUM = 0x6fffffff;
// Processor-specific tags, meant as named only on EM_MIPS.
constexpr int64_t DT_MIPS_SYMTABNO = 0x70000011;
constexpr int64_t DT_MIPS_GOTSYM = 0x70000013;
constexpr int64_t DT_MIPS_RLD_MAP_REL = 0x70000035;
constexpr int64_t DT_MIPS_XHASH = 0x70000036;

constexpr uint8_t STT_NOTYPE = 0;
constexpr uint8_t STT_OBJECT = 1;
constexpr uint8_t STT_FUNC = 2;
constexpr uint8_t STT_SECTION = 3;
constexpr uint8_t STB_LOCAL = 0;
constexpr uint8_t STT_GNU_IFUNC = 10;

// One trait per ELF target, chosen once where a run starts: the class, the
// byte order and the width of the SysV hash table's words.  `Uint` is the
// class's address/offset width; Elf32_Word and Elf64_Word are both 32 bits
// and stay U32 below.  The SysV table's words are 32 bits too, but for
// 64-bit s390, whose ABI makes them 64 (its loaders read them so; the GNU
// table keeps 32-bit buckets and chains there as everywhere).
template <bool Is64, bool LittleEndian, bool WideHash = false>
struct Target {
  using Uint = std::conditional_t<Is64, uint64_t, uint32_t>;
  using Sint = std::conditional_t<Is64, int64_t, int32_t>;
  using HashUint = std::conditional_t<WideHash, uint64_t, uint32_t>;
  static constexpr bool is64 = Is64;
  static constexpr bool little_endian = LittleEndian;
  static constexpr uint8_t klass = Is64 ? ELFCLASS64 : ELFCLASS32;
  static constexpr const char *name = Is64 ? "64" : "32";
};

using Elf64 = Target<true, true>;
using Elf32 = Target<false, true>;
using Elf64BE = Target<true, false>;
using Elf32BE = Target<false, false>;
using Elf64S390 = Target<true, false, true>;

// Every target, for the explicit instantiations of each operation.
#define TOVRIN_EACH_TARGET(X) X(Elf64) X(Elf32) X(Elf64BE) X(Elf32BE) X(Elf64S390)

// The fields of target E's records, in its byte order.  ULong and SLong are
// as wide as the class's addresses.
template <typename E> using U16 = Int<uint16_t, E::little_endian>;
template <typename E> using U32 = Int<uint32_t, E::little_endian>;
template <typename E> using U64 = Int<uint64_t, E::little_endian>;
template <typename E> using ULong = Int<typename E::Uint, E::little_endian>;
template <typename E> using SLong = Int<typename E::Sint, E::little_endian>;
// A word of the SysV hash table.
template <typename E> using HashWord = Int<typename E::HashUint, E::little_endian>;

template <typename E>
struct Ehdr {
  uint8_t e_ident[16];
  U16<E> e_type;
  U16<E> e_machine;
  U32<E> e_version;
  ULong<E> e_entry;
  ULong<E> e_phoff;
  ULong<E> e_shoff;
  U32<E> e_flags;
  U16<E> e_ehsize;
  U16<E> e_phentsize;
  U16<E> e_phnum;
  U16<E> e_shentsize;
  U16<E> e_shnum;
  U16<E> e_shstrndx;
};

template <typename E>
struct Shdr {
  U32<E> sh_name;
  U32<E> sh_type;
  ULong<E> sh_flags;
  ULong<E> sh_addr;
  ULong<E> sh_offset;
  ULong<E> sh_size;
  U32<E> sh_link;
  U32<E> sh_info;
  ULong<E> sh_addralign;
  ULong<E> sh_entsize;
};

// The two classes order the program header differently: ELF64 moves p_flags
// up to keep the 64-bit fields aligned.
template <typename E, bool = E::is64>
struct Phdr;

template <typename E>
struct Phdr<E, true> {
  U32<E> p_type;
  U32<E> p_flags;
  U64<E> p_offset;
  U64<E> p_vaddr;
  U64<E> p_paddr;
  U64<E> p_filesz;
  U64<E> p_memsz;
  U64<E> p_align;
};

template <typename E>
struct Phdr<E, false> {
  U32<E> p_type;
  U32<E> p_offset;
  U32<E> p_vaddr;
  U32<E> p_paddr;
  U32<E> p_filesz;
  U32<E> p_memsz;
  U32<E> p_flags;
  U32<E> p_align;
};

// Likewise Elf32_Sym puts st_value and st_size before st_info.
template <typename E, bool = E::is64>
struct Sym;

template <typename E>
struct Sym<E, true> {
  U32<E> st_name;
  uint8_t st_info;
  uint8_t st_other;
  U16<E> st_shndx;
  U64<E> st_value;
  U64<E> st_size;
  uint8_t type() const { return st_info & 0xf; }
  uint8_t bind() const { return st_info >> 4; }
};

template <typename E>
struct Sym<E, false> {
  U32<E> st_name;
  U32<E> st_value;
  U32<E> st_size;
  uint8_t st_info;
  uint8_t st_other;
  U16<E> st_shndx;
  uint8_t type() const { return st_info & 0xf; }
  uint8_t bind() const { return st_info >> 4; }
};

template <typename E>
struct Dyn {
  SLong<E> d_tag;
  ULong<E> d_val;  // d_un: d_val and d_ptr share the word
};

static_assert(sizeof(Ehdr<Elf64>) == 64 && sizeof(Ehdr<Elf32>) == 52);
static_assert(sizeof(Shdr<Elf64>) == 64 && sizeof(Shdr<Elf32>) == 40);
static_assert(sizeof(Phdr<Elf64>) == 56 && sizeof(Phdr<Elf32>) == 32);
static_assert(sizeof(Sym<Elf64>) == 24 && sizeof(Sym<Elf32>) == 16);
static_assert(sizeof(Dyn<Elf64>) == 16 && sizeof(Dyn<Elf32>) == 8);
static_assert(alignof(Shdr<Elf64>) == 1, "records must be byte-aligned");

}  // namespace tovrin
