// tovrin's command-line driver: the options, the file, and the exit status.
// What a run does to the file is run<E>() (run.cpp); the ELF class is
// chosen here, once.
//
// Exit status: 0 when the run completes, 1 when the file cannot be used, an
// operation refuses it or --check finds a table that misses a symbol, 2 for
// a bad command line.  A refusal leaves the file byte for byte as it was.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "escape.h"
#include "report.h"
#include "run.h"
#include "signals.h"

using tovrin::Fault;

#ifndef TOVRIN_VERSION
#define TOVRIN_VERSION "0"
#endif

static const char *optString = ":lhrcf:t:o:q";

// Long options without a short form.
enum { OPT_CHECK = 256, OPT_VERSION, OPT_KEEP_GNU };

static const struct option longOptions[] = {
    {"list", no_argument, nullptr, 'l'},
    {"rehash", no_argument, nullptr, 'r'},
    {"from", required_argument, nullptr, 'f'},
    {"to", required_argument, nullptr, 't'},
    {"output", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"check", no_argument, nullptr, OPT_CHECK},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"keep-gnu-hash", no_argument, nullptr, OPT_KEEP_GNU},
    {nullptr, 0, nullptr, 0},
};

static tovrin::Sink &sink = tovrin::current_sink();
static int finish_stdout();

[[noreturn]] static void print_usage(const char *name) {
  static const char *const lines[] = {
      "Manipulate and convert elf hash section and replace elf dynamic symbols",
      nullptr,  // the usage line
      "",
      "Options:",
      "  --  if without any options, always convert .gnu.hash to .hash if it exists\n",
      "  -l  list elf contents\n",
      "  -r  rehash elf sysv style hash after change elf symbol manually",
      "      NOT work with gnu style hash, you need convert it first\n",
      "  -f oldname -t newname ",
      "      replace the dynamic symbol from oldname to newname and rehash the elf",
      "      if elf file contains a gnu style hash, it will be convert to sysv hash\n",
      "  -h  display this message",
      "  -o FILE, --output FILE  write the result to FILE; the input stays as it is",
      "  --check                 look every symbol up through each hash table as a",
      "                          loader does; changes nothing; status 1 on a miss",
      "  --keep-gnu-hash         keep the GNU hash table beside the new SysV one, as",
      "                          --hash-style=both links it; DT_HASH is added",
      "  -q, --quiet             print no ** progress lines",
      "  --version               print the version",
      "  --list, --rehash, --from, --to, --help: long forms of -l, -r, -f, -t, -h",
  };
  for (const char *line : lines) {
    if (line)
      sink.answer("%s\n", line);
    else
      sink.answer("Usage: %s <options> file\n", name);
  }
  exit(finish_stdout());
}

// A bad command line: one line, status 2, nothing opened.
[[noreturn]] static void usage_error(const std::string &what) {
  sink.error(tovrin::fault("%s. Try 'tovrin --help'.", what.c_str()));
  exit(2);
}

// One of the fixed messages about the command line, status 2.
[[noreturn]] static void command_line_error(const char *text) {
  sink.error(tovrin::fixed_message(text));
  exit(2);
}

// The option as the user wrote it, for messages.
static std::string option_name(int opt, char **argv) {
  const char *arg = argv[optind - 1];
  if (strncmp(arg, "--", 2) == 0) {
    const char *eq = strchr(arg, '=');
    return tovrin::escape_name((eq ? std::string(arg, eq) : std::string(arg)).c_str());
  }
  char name[] = {'-', char(opt), '\0'};
  return tovrin::escape_name(name);
}

static const tovrin::Input *input;  // once it is open

// A refusal: one line.  (run() has dropped what it held back: the work
// those lines describe is not done.)
[[noreturn]] static void fail(Fault f) {
  // Whatever a step made of bytes that changed or vanished under it, the
  // cause is the other program that changed the file.
  if (!f.installed &&
      (tovrin::mapping_lost() || (input && tovrin::moved_or_resized(*input))))
    f = tovrin::changed_fault();
  sink.error(f);
  exit(1);
}

// The status of a run that printed its answer: 0 only once every byte of it
// reached standard output.
static int finish_stdout() {
  if (Fault f = sink.flush_stdout()) fail(f);
  return 0;
}

// A descriptor among 0, 1 and 2 that the caller closed would be the next
// one open() returns: the file being edited would become standard error,
// and a warning would be written into it.  /dev/null takes their places.
static void fill_standard_descriptors() {
  for (int fd = 0; fd < 3; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) exit(1);  // nothing can be said safely
  }
}

// Reads the options into `opts`; a bad one ends the run with status 2.
static void parse_options(int argc, char **argv, tovrin::Options &opts,
                          bool &list, bool &check, bool &rehash) {
  opterr = 0;  // every message is ours, on one line
  int opt;
  while ((opt = getopt_long(argc, argv, optString, longOptions, nullptr)) != -1) {
    switch (opt) {
      case 'l': list = true; break;
      case 'r': rehash = true; break;
      case 'f': opts.from = optarg; break;
      case 't': opts.to = optarg; break;
      case 'o': opts.output = optarg; break;
      case 'q': sink.quiet = true; break;
      case 'c': break;  // accepted for compatibility; it does nothing
      case 'h': print_usage(argv[0]);
      case OPT_CHECK: check = true; break;
      case OPT_KEEP_GNU: opts.keep_gnu = true; break;
      case OPT_VERSION:
        sink.answer("tovrin " TOVRIN_VERSION "\n");
        exit(finish_stdout());
      case ':':
        usage_error("option '" + option_name(optopt, argv) + "' needs an argument");
      default:
        usage_error("unknown option '" + option_name(optopt, argv) + "'");
    }
  }
}

// At most one mode: the listing and --check only read, -r and the rename
// each rebuild the table in their own way.  The first two named are the
// ones the message names.
static void choose_mode(tovrin::Options &opts, bool list, bool check, bool rehash) {
  using tovrin::Mode;
  const char *rename = opts.from ? "-f" : opts.to ? "-t" : nullptr;
  struct Named {
    Mode mode;
    const char *name;
  } named[] = {{Mode::List, list ? "-l" : nullptr},
               {Mode::Check, check ? "--check" : nullptr},
               {Mode::Rehash, rehash ? "-r" : nullptr},
               {Mode::Rename, rename}};
  const Named *first = nullptr;
  for (const Named &n : named) {
    if (!n.name) continue;
    if (first) usage_error(std::string(first->name) + " cannot be used with " + n.name);
    first = &n;
  }
  opts.mode = first ? first->mode : Mode::Convert;
  bool reads = opts.mode == Mode::List || opts.mode == Mode::Check;
  if (reads && opts.output)
    usage_error(std::string(first->name) + " cannot be used with -o: it changes nothing");
  // A rename drops DT_GNU_HASH, whose table does not know the new name.
  if (opts.keep_gnu && first)
    usage_error(std::string("--keep-gnu-hash cannot be used with ") + first->name);
}

// One run on the open input, for target E.
template <typename E>
static Fault run_on(const tovrin::Options &opts, tovrin::Input &in, bool &passed) {
  // The result replaces the file, or goes to -o; only a run that has
  // something to write makes it.
  auto make_output = [&](std::unique_ptr<tovrin::Output> &out) {
    std::string warning;
    Fault f = tovrin::open_output(in, opts.output, out, warning);
    if (!f && !warning.empty()) sink.warning(warning);
    return f;
  };
  tovrin::Ctx<E> ctx{opts, sink, in.img, make_output};
  Fault f = tovrin::run<E>(ctx);
  passed = ctx.passed;
  return f;
}

int main(int argc, char **argv) {
  fill_standard_descriptors();
  tovrin::catch_signals();
  if (argc == 1) print_usage(argv[0]);

  tovrin::Options opts;
  bool list = false, check = false, rehash = false;
  parse_options(argc, argv, opts, list, check, rehash);
  choose_mode(opts, list, check, rehash);
  if (argc - optind != 1) command_line_error("Please supply one elf file each time\n");
  if (!opts.from != !opts.to) command_line_error("Please use -f and -t at the same time\n");
  if (opts.from && strlen(opts.from) != strlen(opts.to))
    command_line_error("The old and new function name must be same length!\n");
  opts.file = argv[optind];
  sink.set_file(opts.file);

  // An edit locks the file: a second run waits and then edits the result
  // of the first.
  bool reads = opts.mode == tovrin::Mode::List || opts.mode == tovrin::Mode::Check;
  tovrin::Input in;
  if (Fault f = tovrin::open_input(opts.file, in, !reads)) fail(f);
  input = &in;
  // The listing reads any ELF file; everything else needs a shared object.
  if (Fault f = opts.mode == tovrin::Mode::List ? tovrin::check_elf_ident(in.img)
                                               : tovrin::check_elf_header(in.img))
    fail(f);
  bool passed = true;
  Fault f = tovrin::is_64bit_elf(in.img) ? run_on<tovrin::Elf64>(opts, in, passed)
                                         : run_on<tovrin::Elf32>(opts, in, passed);
  if (f) fail(f);  // before the input's mapping is gone: it says if a page was lost
  input = nullptr;
  tovrin::close_input(in);
  finish_stdout();
  return passed ? 0 : 1;
}
