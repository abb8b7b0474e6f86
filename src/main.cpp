// tovrin's command-line driver: options, the file, its mappings, the order of
// the operations and the exit status.
//
// Exit status: 0 when the run completes, 1 when the file cannot be used or an
// operation refuses it, 2 for a bad command line.  A refusal leaves the file
// byte for byte as it was.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tovrin.h"

using tovrin::ConvertPlan;
using tovrin::Fault;
using tovrin::Image;

struct globalArgs_t {
  int list;
  int help;
  int reh;
  char *old_func;
  char *new_func;
  char **inputFiles;
  int numInputFiles;
};

static globalArgs_t globalArgs;
static const char *optString = "lhrcf:t:";

[[noreturn]] static void tovrin_usage(const char *name) {
  puts("Manipulate and convert elf hash section and replace elf dynamic symbols");
  printf("Usage: %s <options> file\n\n", name);
  puts("Options:");
  puts("  --  if without any options, always convert .gnu.hash to .hash if it exists\n");
  puts("  -l  list elf contents\n");
  puts("  -r  rehash elf sysv style hash after change elf symbol manually");
  puts("      NOT work with gnu style hash, you need convert it first\n");
  puts("  -f oldname -t newname ");
  puts("      replace the dynamic symbol from oldname to newname and rehash the elf");
  puts("      if elf file contains a gnu style hash, it will be convert to sysv hash\n");
  puts("  -h  display this message");
  exit(0);
}

// Forwarding functions: each picks the instantiation for the file's class.
static int is_valid_elf(Image img) {
  return tovrin::is_64bit_elf(img) ? tovrin::is_valid_elf64(img)
                                   : tovrin::is_valid_elf32(img);
}
static int has_gnuhash(Image img) {
  return tovrin::is_64bit_elf(img) ? tovrin::has_gnuhash64(img)
                                   : tovrin::has_gnuhash32(img);
}
static Fault rename_func(Image img, const char *o, const char *n, int &r) {
  return tovrin::is_64bit_elf(img) ? tovrin::rename_func64(img, o, n, r)
                                   : tovrin::rename_func32(img, o, n, r);
}
static Fault rehash(Image img) {
  return tovrin::is_64bit_elf(img) ? tovrin::rehash64(img)
                                   : tovrin::rehash32(img);
}
static Fault convert_gnu_to_sysv(Image img, uint64_t size, uint64_t gap,
                                 const ConvertPlan &plan) {
  return tovrin::is_64bit_elf(img)
             ? tovrin::convert_gnu_to_sysv64(img, size, gap, plan)
             : tovrin::convert_gnu_to_sysv32(img, size, gap, plan);
}
static void tovrin_listcontent(Image img) {
  if (tovrin::is_64bit_elf(img))
    tovrin::tovrin_listcontent64(img);
  else
    tovrin::tovrin_listcontent32(img);
}
static Fault tovrin_compute_gap(Image img, ConvertPlan &plan) {
  return tovrin::is_64bit_elf(img) ? tovrin::tovrin_compute_gap64(img, plan)
                                   : tovrin::tovrin_compute_gap32(img, plan);
}

static const char *filename;

// The file as it was, kept when a run makes two edits (a conversion before
// -r or a rename, a rename before its rebuild): each edit refuses before it
// changes anything, but the second may refuse after the first has changed
// the file.  A refusal then writes these bytes back, so the file is either
// edited or exactly as it was.
static struct {
  int fd = -1;
  uint8_t *bytes = nullptr;
  uint64_t size = 0;
  bool edited = false;  // set once an edit has changed the file
} original;

static void restore_original() {
  if (!original.edited) return;
  uint64_t done = 0;
  while (done < original.size) {
    ssize_t n = pwrite(original.fd, original.bytes + done,
                       original.size - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += uint64_t(n);
  }
  if (done < original.size || ftruncate(original.fd, off_t(original.size)))
    fprintf(stderr, "tovrin: %s: cannot restore the file after a refusal (%s)\n",
            filename, strerror(errno));
}

[[noreturn]] static void fail(const Fault &f) {
  restore_original();
  if (f.verbatim)
    fputs(f.text, stderr);
  else
    fprintf(stderr, "tovrin: %s: %s\n", filename, f.text);
  exit(1);
}

[[noreturn]] static void fail_errno(const char *what) {
  fail(tovrin::fault("%s (%s)", what, strerror(errno)));
}

static Image map_file(int fd, uint64_t size, int prot) {
  void *p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return {nullptr, size};
  return {static_cast<uint8_t *>(p), size};
}

// A fresh read/write mapping of the whole file, replacing `img`.
static Image remap_rw(int fd, Image img) {
  munmap(img.data, img.size);
  Image rw = map_file(fd, img.size, PROT_READ | PROT_WRITE);
  if (!rw.data) fail_errno("cannot map the file for writing");
  return rw;
}

// Grows the file by plan.gap, maps it read/write and converts it.  The new
// blocks are reserved first, so a full disk is a refusal rather than a
// SIGBUS halfway through the edit; any failure truncates the file back.
static Image convert(int fd, Image img) {
  ConvertPlan plan;
  if (Fault f = tovrin_compute_gap(img, plan)) fail(f);
  uint64_t old_size = img.size, size = old_size + plan.gap;
  if (size < old_size || size > SIZE_MAX || off_t(size) < 0)
    fail(tovrin::fault("file too large to grow by %llu bytes",
                       (unsigned long long)plan.gap));
  munmap(img.data, img.size);

  int err = posix_fallocate(fd, off_t(old_size), off_t(plan.gap));
  if (err == EINVAL || err == EOPNOTSUPP) err = ftruncate(fd, off_t(size)) ? errno : 0;
  if (err) {
    (void)!ftruncate(fd, off_t(old_size));
    errno = err;
    fail_errno("cannot grow the file");
  }
  Image rw = map_file(fd, size, PROT_READ | PROT_WRITE);
  if (!rw.data) {
    err = errno;
    (void)!ftruncate(fd, off_t(old_size));
    errno = err;
    fail_errno("cannot map the grown file for writing");
  }
  if (Fault f = convert_gnu_to_sysv(rw, size, plan.gap, plan)) {
    munmap(rw.data, rw.size);
    (void)!ftruncate(fd, off_t(old_size));
    fail(f);
  }
  return rw;
}

int main(int argc, char **argv) {
  if (argc == 1) tovrin_usage(argv[0]);

  globalArgs = {};
  int opt;
  while ((opt = getopt(argc, argv, optString)) != -1) {
    switch (opt) {
      case 'l': globalArgs.list = 1; break;
      case 'r': globalArgs.reh = 1; break;
      case 'f': globalArgs.old_func = optarg; break;
      case 't': globalArgs.new_func = optarg; break;
      case 'h': tovrin_usage(argv[0]);
      default: break;  // 'c' and unknown options: getopt has spoken
    }
  }
  globalArgs.inputFiles = argv + optind;
  globalArgs.numInputFiles = argc - optind;

  if (globalArgs.numInputFiles != 1) {
    fputs("Please supply one elf file each time\n", stderr);
    return 2;
  }
  if (!globalArgs.old_func != !globalArgs.new_func) {
    fputs("Please use -f and -t at the same time\n", stderr);
    return 2;
  }
  if (globalArgs.old_func &&
      strlen(globalArgs.old_func) != strlen(globalArgs.new_func)) {
    fputs("The old and new function name must be same length!\n", stderr);
    return 2;
  }

  filename = globalArgs.inputFiles[0];
  int fd = open(filename, O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "file '%s' cannot be opened (%s).\n", filename,
            strerror(errno));
    return 1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) fail_errno("cannot stat the file");
  if (!S_ISREG(st.st_mode)) fail(tovrin::fault("not a regular file"));
  if (uint64_t(st.st_size) > SIZE_MAX)
    fail(tovrin::fault("file of %llu bytes is too large to map",
                       (unsigned long long)st.st_size));

  Image img = map_file(fd, uint64_t(st.st_size), PROT_READ);
  if (!img.data) {
    fprintf(stderr, "file '%s' is not readable (%s).\n", filename,
            strerror(errno));
    return 1;
  }
  if (Fault f = tovrin::check_elf_header(img)) fail(f);
  if (!is_valid_elf(img)) fail(tovrin::fault("not a valid ELF shared object"));
  // Without sound header tables a default run could not even tell whether
  // the file has a GNU hash table; say so rather than do nothing.
  if (!globalArgs.list) {
    if (Fault f = tovrin::check_header_tables(img)) fail(f);
  }

  if (!globalArgs.list && (globalArgs.reh || globalArgs.old_func)) {
    original.bytes = static_cast<uint8_t *>(malloc(img.size ? img.size : 1));
    if (!original.bytes) fail(tovrin::fault("out of memory for a copy of the file"));
    memcpy(original.bytes, img.data, img.size);
    original.fd = fd;
    original.size = img.size;
  }
  if (has_gnuhash(img) && !globalArgs.list) {
    img = convert(fd, img);
    original.edited = true;
  }

  if (globalArgs.list) {
    tovrin_listcontent(img);
  } else if (globalArgs.reh) {
    img = remap_rw(fd, img);
    if (Fault f = rehash(img)) fail(f);
  } else if (globalArgs.old_func) {
    img = remap_rw(fd, img);
    int renamed = 0;
    if (Fault f = rename_func(img, globalArgs.old_func, globalArgs.new_func,
                              renamed))
      fail(f);
    if (renamed) {
      original.edited = true;
      if (Fault f = rehash(img)) fail(f);
    }
  }
  close(fd);
  return 0;
}
