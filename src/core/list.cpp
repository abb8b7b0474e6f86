// Header, section and segment listing (-l).
//
// Every number is shown as its low 32 bits, and an end is start + length
// modulo 2^32, so each fits its eight-digit column.  People list a file to
// see what is wrong with it, so the listing never refuses: a record outside
// the file or a name outside the section-name table is shown by a marker in
// its cell, and a table that starts outside the file by one line.
#include <cinttypes>
#include <cstdio>

#include "core/access.h"
#include "core/escape.h"
#include "core/report.h"

namespace tovrin {
namespace {

// Names of the gABI's section types 0 to 11 and segment types 0 to 6;
// every later, OS-, processor- or GNU-specific type is "--".
const char *const sh_types[] = {"NULL", "PROGBITS", "SYMTAB", "STRTAB",
                                "RELA", "HASH",     "DYNAMIC", "NOTE",
                                "NOBITS", "REL",    "SHLIB",  "DYNSYM"};
const char *const ph_types[] = {"NULL", "LOAD",  "DYNAMIC", "INTERP",
                                "NOTE", "SHLIB", "PHDR"};

template <size_t N>
const char *type_name(const char *const (&names)[N], uint32_t type) {
  return type < N ? names[type] : "--";
}

uint32_t lo(uint64_t v) { return uint32_t(v); }

// A count from section 0 (extended numbering) may be far beyond the file:
// its rows past the end stand as one line.  (A 16-bit count lists each.)
bool past_the_file(Sink &sink, const char *what, uint64_t i, uint64_t n) {
  if (n <= 0xffff) return false;
  sink.answer(" <%s headers %" PRIu64 " to %" PRIu64 " lie past the end of the file>\n", what, i,
              n - 1);
  return true;
}

// Whether the rows of a table can be listed; when not, prints the one line
// that stands for them.  Entries smaller than the record would overlap, so
// no row of such a table is trusted.
bool rows_listable(Image img, Sink &sink, const char *what, uint64_t off, uint64_t num,
                   uint16_t entsize, size_t record) {
  if (num == 0) return true;
  if (entsize < record) {
    sink.answer(" <%s entries of %u bytes are smaller than a record of %zu>\n",
           what, unsigned(entsize), record);
    return false;
  }
  if (!at<uint8_t>(img, off, record)) {
    sink.answer(" <%s table out of bounds, file size 0x%" PRIX64 ">\n", what,
           img.size);
    return false;
  }
  return true;
}

// One row per section header, in the table's order.
template <typename E>
void list_sections(Image img, Sink &sink, const Ehdr<E> &eh) {
  sink.answer("** Listing sections\n");
  sink.answer("section | ____________name | type_________________ | "
              "vaddr________________ | offset_______________ | ____size | _align \n");
  uint64_t n = shnum<E>(img);
  if (!rows_listable(img, sink, "section header", eh.e_shoff, n, eh.e_shentsize,
                     sizeof(Shdr<E>)))
    return;
  for (uint64_t i = 0; i < n; i++) {
    Shdr<E> *sh = shdr_at<E>(img, i);
    if (!sh && past_the_file(sink, "section", i, n)) return;
    if (!sh) {
      sink.answer(" #%2" PRIu64 "    | %16s\n", i, "<bad offset>");
      continue;
    }
    // A name with a control byte would break the row, or drive the
    // terminal: only then is it escaped, so that others stay byte-exact.
    const char *raw = section_name<E>(img, sh);
    std::string escaped = raw && breaks_line(raw) ? escape_name(raw) : "";
    const char *name = escaped.empty() ? raw : escaped.c_str();
    uint32_t type = sh->sh_type, addr = lo(sh->sh_addr);
    uint32_t off = lo(sh->sh_offset), size = lo(sh->sh_size);
    sink.answer(" #%2d    | %16s | 0x%08" PRIX32 " (%8s) | 0x%08" PRIX32
                ":0x%08" PRIX32 " | 0x%08" PRIX32 ":0x%08" PRIX32 " | %8" PRIX32
                " | 0x%04" PRIX32 "\n",
                int(i), name ? name : "<bad name>", type, type_name(sh_types, type),
                addr, uint32_t(addr + size), off, uint32_t(off + size), size,
                lo(sh->sh_addralign));
  }
}

// One row per program header, in the table's order.
template <typename E>
void list_segments(Image img, Sink &sink, const Ehdr<E> &eh) {
  sink.answer("** Listing segments\n");
  sink.answer("segment | type__________________ | vaddr________________ | ___vsize | "
              "offset_______________ | ___fsize | _align \n");
  uint64_t n = phnum<E>(img);
  if (!rows_listable(img, sink, "program header", eh.e_phoff, n, eh.e_phentsize,
                     sizeof(Phdr<E>)))
    return;
  for (uint64_t i = 0; i < n; i++) {
    Phdr<E> *ph = phdr_at<E>(img, i);
    if (!ph && past_the_file(sink, "program", i, n)) return;
    if (!ph) {
      sink.answer(" #%2" PRIu64 "    | %22s\n", i, "<bad offset>");
      continue;
    }
    uint32_t type = ph->p_type, vaddr = lo(ph->p_vaddr);
    uint32_t memsz = lo(ph->p_memsz), off = lo(ph->p_offset);
    uint32_t filesz = lo(ph->p_filesz);
    sink.answer(" #%2d    | 0x%08" PRIX32 " (_%8s) | 0x%08" PRIX32 ":0x%08" PRIX32
                " | %8" PRIX32 " | 0x%08" PRIX32 ":0x%08" PRIX32 " | %8" PRIX32
                " | 0x%04" PRIX32 "\n",
                int(i), type, type_name(ph_types, type), vaddr,
                uint32_t(vaddr + memsz), memsz, off, uint32_t(off + filesz),
                filesz, lo(ph->p_align));
  }
}

}  // namespace

template <typename E>
void list_headers(Image img, Sink &sink) {
  sink.answer("** ELF headers\n");
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh) {
    sink.answer(" <ELF header out of bounds, file size 0x%" PRIX64 ">\n", img.size);
    return;
  }
  // The ends wrap at 32 bits as the offsets do.
  uint32_t shoff = lo(eh->e_shoff), phoff = lo(eh->e_phoff);
  uint32_t shlen = lo(shnum<E>(img) * eh->e_shentsize);
  uint32_t phlen = lo(phnum<E>(img) * eh->e_phentsize);
  sink.answer("- machine: 0x%02x\n", unsigned(eh->e_machine));
  sink.answer("- section header: offset=0x%08" PRIX32 "; ends=0x%08" PRIX32 "\n",
              shoff, uint32_t(shoff + shlen));
  sink.answer("- program header: offset=0x%08" PRIX32 "; ends=0x%08" PRIX32 "\n",
              phoff, uint32_t(phoff + phlen));
  list_sections(img, sink, *eh);
  list_segments(img, sink, *eh);
}

#define INSTANTIATE(E) \
  template void list_headers<E>(Image, Sink &);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
