// tovrin's command-line driver: options, the file, its mappings, the order of
// the operations and the exit status.
//
// Exit status: 0 when the run completes, 1 when the file cannot be used or an
// operation refuses it, 2 for a bad command line.  A refusal leaves the file
// byte for byte as it was.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "run.h"

using tovrin::Fault;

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
static const char *optString = "lhrcf:t:o:";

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

static const char *filename;

[[noreturn]] static void fail(const Fault &f) {
  if (f.verbatim)
    fputs(f.text, stderr);
  else
    fprintf(stderr, "tovrin: %s: %s\n", filename, f.text);
  exit(1);
}

int main(int argc, char **argv) {
  if (argc == 1) tovrin_usage(argv[0]);

  globalArgs = {};
  tovrin::Options opts;
  int opt;
  while ((opt = getopt(argc, argv, optString)) != -1) {
    switch (opt) {
      case 'l': globalArgs.list = 1; break;
      case 'r': globalArgs.reh = 1; break;
      case 'f': globalArgs.old_func = optarg; break;
      case 't': globalArgs.new_func = optarg; break;
      case 'o': opts.output = optarg; break;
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
  if (globalArgs.list && opts.output) {
    fputs("tovrin: -o cannot be used with -l, which changes nothing\n", stderr);
    return 2;
  }
  opts.list = globalArgs.list;
  opts.rehash = globalArgs.reh;
  opts.from = globalArgs.old_func;
  opts.to = globalArgs.new_func;
  opts.file = filename = globalArgs.inputFiles[0];

  tovrin::Input in;
  if (Fault f = tovrin::open_input(filename, in)) fail(f);
  if (Fault f = tovrin::check_elf_header(in.img)) fail(f);

  // The result replaces the file, or goes to -o; only a run that has
  // something to write makes it.
  auto make_output = [&](std::unique_ptr<tovrin::Output> &out) {
    std::string warning;
    Fault f = tovrin::open_output(in, opts.output, out, warning);
    if (!f && !warning.empty()) fprintf(stderr, "%s\n", warning.c_str());
    return f;
  };
  // The ELF class is chosen here, once.
  Fault f = tovrin::is_64bit_elf(in.img)
                ? tovrin::run<tovrin::Elf64>(opts, in.img, make_output)
                : tovrin::run<tovrin::Elf32>(opts, in.img, make_output);
  tovrin::close_input(in);
  if (f) fail(f);
  return 0;
}
