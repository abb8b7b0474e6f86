// The command line: its options, the mode they choose, and the help.
#include "cli/options.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>

#include "core/escape.h"

#ifndef TOVRIN_VERSION
#define TOVRIN_VERSION "0"
#endif

namespace tovrin {

namespace {

const char *optString = ":lhrcf:t:o:qn";

// Long options without a short form.
enum { OPT_CHECK = 256, OPT_VERSION, OPT_KEEP_GNU };

const struct option longOptions[] = {
    {"list", no_argument, nullptr, 'l'},
    {"rehash", no_argument, nullptr, 'r'},
    {"from", required_argument, nullptr, 'f'},
    {"to", required_argument, nullptr, 't'},
    {"output", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},
    {"check", no_argument, nullptr, OPT_CHECK},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"keep-gnu-hash", no_argument, nullptr, OPT_KEEP_GNU},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int finish_stdout(Sink &sink) {
  if (Fault f = sink.flush_stdout()) {
    sink.error(f);
    exit(1);
  }
  return 0;
}

[[noreturn]] static void print_usage(Sink &sink) {
  sink.answer("%s",
      "Usage: tovrin [OPTION]... FILE...\n"
      "Give each ELF shared object FILE (a library, a PIE program or a dynamic\n"
      "loader) that has only a GNU hash table a System V hash table (DT_HASH), for\n"
      "loaders that read only that one.  A SysV table that misses a symbol is\n"
      "repaired; one that finds every symbol is left as it is.\n"
      "\n"
      "Modes (at most one; without one, each FILE is converted):\n"
      "  -r, --rehash          convert FILE if it has only a GNU hash table, then\n"
      "                        rebuild its SysV hash table\n"
      "  -f, --from OLD -t, --to NEW\n"
      "                        rename the dynamic function OLD to NEW, a name of the\n"
      "                        same length, then rebuild the SysV hash table\n"
      "  -l, --list            list the ELF header, the sections and the segments\n"
      "      --check           look every symbol up through each hash table as a\n"
      "                        loader does; status 1 unless a SysV hash table finds\n"
      "                        every symbol, and every other table too\n"
      "\n"
      "Options:\n"
      "  -o, --output OUT      write the result to OUT; FILE stays as it is\n"
      "  -n, --dry-run         plan and check the edit in memory, say what it would\n"
      "                        do, and write nothing\n"
      "      --keep-gnu-hash   keep the GNU hash table beside the new SysV one\n"
      "  -q, --quiet           print only errors\n"
      "  -c                    accepted for compatibility, and ignored\n"
      "  -h, --help            print this help\n"
      "      --version         print the version\n"
      "\n"
      "-l, --check, -r and -f/-t cannot be used with one another; --keep-gnu-hash\n"
      "cannot be used with -l, --check, -r or -f/-t; -o cannot be used with -l,\n"
      "--check or more than one FILE.\n"
      "\n"
      "Status: 0 when every FILE is done (or needs nothing), 1 when any FILE was\n"
      "refused (it is left as it was) or --check finds a miss, 2 for a bad command\n"
      "line (no FILE, options that cannot be used together; nothing is opened).\n"
      "Without arguments, this help and status 0.\n");
  exit(finish_stdout(sink));
}

// A bad command line: one line that points to the help, status 2, nothing
// opened.
[[noreturn]] static void usage_error(Sink &sink, const std::string &what) {
  sink.error(fault("%s. Try 'tovrin --help'.", what.c_str()));
  exit(2);
}

// One of the fixed messages about the command line ("...\n"), status 2.
[[noreturn]] static void command_line_error(Sink &sink, const std::string &text) {
  usage_error(sink, text.substr(0, text.find_last_not_of('\n') + 1));
}

// The option as the user wrote it, for messages.
static std::string option_name(int opt, char **argv) {
  const char *arg = argv[optind - 1];
  if (strncmp(arg, "--", 2) == 0) {
    const char *eq = strchr(arg, '=');
    return escape_name((eq ? std::string(arg, eq) : std::string(arg)).c_str());
  }
  char name[] = {'-', char(opt), '\0'};
  return escape_name(name);
}

// Reads the options into `opts`; a bad one ends the run with status 2.
static void parse_options(int argc, char **argv, Sink &sink, Options &opts,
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
      case 'n': opts.dry_run = true; break;
      case 'c': break;  // accepted for compatibility; it does nothing
      case 'h': print_usage(sink);
      case OPT_CHECK: check = true; break;
      case OPT_KEEP_GNU: opts.keep_gnu = true; break;
      case OPT_VERSION:
        sink.answer("tovrin " TOVRIN_VERSION "\n");
        exit(finish_stdout(sink));
      case ':':
        usage_error(sink, "option '" + option_name(optopt, argv) + "' needs an argument");
      default:
        // getopt names a known long option given a value it does not take.
        if (optopt && strchr(argv[optind - 1], '='))
          usage_error(sink, "option '" + option_name(optopt, argv) + "' takes no argument");
        usage_error(sink, "unknown option '" + option_name(optopt, argv) + "'");
    }
  }
}

// At most one mode: the listing and --check only read, -r and the rename
// each rebuild the table in their own way.  The first two named are the
// ones the message names.
static void choose_mode(Sink &sink, Options &opts, bool list, bool check, bool rehash) {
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
    if (first) usage_error(sink, std::string(first->name) + " cannot be used with " + n.name);
    first = &n;
  }
  opts.mode = first ? first->mode : Mode::Convert;
  bool reads = opts.mode == Mode::List || opts.mode == Mode::Check;
  if (reads && opts.output)
    usage_error(sink, std::string(first->name) + " cannot be used with -o: it changes nothing");
  // A rename drops DT_GNU_HASH, whose table does not know the new name.
  if (opts.keep_gnu && first)
    usage_error(sink, std::string("--keep-gnu-hash cannot be used with ") + first->name);
}

int read_command_line(int argc, char **argv, Sink &sink, Options &opts) {
  if (argc == 1) print_usage(sink);
  bool list = false, check = false, rehash = false;
  parse_options(argc, argv, sink, opts, list, check, rehash);
  choose_mode(sink, opts, list, check, rehash);
  int files = argc - optind;
  if (files < 1) command_line_error(sink, "Please supply one or more ELF files\n");
  if (opts.output && files > 1) usage_error(sink, "-o cannot be used with more than one file");
  if (!opts.from != !opts.to) command_line_error(sink, "Please use -f and -t at the same time\n");
  if (opts.from && strlen(opts.from) != strlen(opts.to))
    command_line_error(sink, std::string("The old and new function name must be same length! ('") +
                       escape_name(opts.from) + "' is " +
                       std::to_string(strlen(opts.from)) + " bytes, '" +
                       escape_name(opts.to) + "' is " +
                       std::to_string(strlen(opts.to)) + ")");
  // Several files are edited in batches, each installed as a whole.
  opts.batch = files > 1 && !opts.dry_run;
  return optind;
}

}  // namespace tovrin
