// tovrin's command-line driver: the options, the file, and the exit status.
// What a run does to the file is run<E>() (run.cpp); the ELF class is
// chosen here, once.
//
// Exit status: 0 when the run completes, 1 when the file cannot be used, an
// operation refuses it or --check finds a table that misses a symbol, 2 for
// a bad command line.  A refusal leaves the file byte for byte as it was.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "escape.h"
#include "report.h"
#include "run.h"
#include "signals.h"
#ifdef _WIN32
#include <io.h>

#include "io/win32/win32.h"
#endif

using tovrin::Fault;

#ifndef TOVRIN_VERSION
#define TOVRIN_VERSION "0"
#endif

static const char *optString = ":lhrcf:t:o:qn";

// Long options without a short form.
enum { OPT_CHECK = 256, OPT_VERSION, OPT_KEEP_GNU };

static const struct option longOptions[] = {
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

static tovrin::Sink &sink = tovrin::current_sink();
static int finish_stdout();

[[noreturn]] static void print_usage() {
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
  exit(finish_stdout());
}

// A bad command line: one line that points to the help, status 2, nothing
// opened.
[[noreturn]] static void usage_error(const std::string &what) {
  sink.error(tovrin::fault("%s. Try 'tovrin --help'.", what.c_str()));
  exit(2);
}

// One of the fixed messages about the command line ("...\n"), status 2.
[[noreturn]] static void command_line_error(const std::string &text) {
  usage_error(text.substr(0, text.find_last_not_of('\n') + 1));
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

// The refusal of one file: one line.  (run() has dropped what it held back:
// the work those lines describe is not done.)
static void refuse(Fault f) {
  // Whatever a step made of bytes that changed or vanished under it, the
  // cause is the other program that changed the file.
  if (!f.installed &&
      (tovrin::mapping_lost() || (input && tovrin::moved_or_resized(*input))))
    f = tovrin::changed_fault();
  sink.error(f);
}

// A fault that ends the whole run.
[[noreturn]] static void fail(Fault f) {
  refuse(f);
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
#ifdef _WIN32
  // A Windows program started without them has no handles, not closed
  // descriptors that a file could take.
  tovrin::binary_stdio();
#else
  for (int fd = 0; fd < 3; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) exit(1);  // nothing can be said safely
  }
#endif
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
      case 'n': opts.dry_run = true; break;
      case 'c': break;  // accepted for compatibility; it does nothing
      case 'h': print_usage();
      case OPT_CHECK: check = true; break;
      case OPT_KEEP_GNU: opts.keep_gnu = true; break;
      case OPT_VERSION:
        sink.answer("tovrin " TOVRIN_VERSION "\n");
        exit(finish_stdout());
      case ':':
        usage_error("option '" + option_name(optopt, argv) + "' needs an argument");
      default:
        // getopt names a known long option given a value it does not take.
        if (optopt && strchr(argv[optind - 1], '='))
          usage_error("option '" + option_name(optopt, argv) + "' takes no argument");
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

// One run on the open input, for target E.  The output it made, if any, is
// handed back in `out`: staged for its batch, installed, or discarded.
template <typename E>
static Fault run_on(const tovrin::Options &opts, tovrin::Input &in, bool &passed,
                    std::unique_ptr<tovrin::Output> &out) {
  // The result replaces the file, or goes to -o; only a run that has
  // something to write makes it.  A dry run asks what the real run would
  // need of the file and its directory, then builds and checks the result
  // in memory.
  auto make_output = [&](std::unique_ptr<tovrin::Output> &o) {
    std::string warning;
    Fault f = opts.dry_run ? tovrin::probe_output(in, opts.output, warning)
                           : tovrin::open_output(in, opts.output, o, warning);
    if (!f && !warning.empty()) sink.warning(warning);
    if (!f && opts.dry_run) o = std::make_unique<tovrin::MemoryOutput>(in.img);
    return f;
  };
  tovrin::Ctx<E> ctx{opts, sink, in.img, make_output};
  Fault f = tovrin::run<E>(ctx);
  passed = ctx.passed;
  out = std::move(ctx.out);
  return f;
}

// A file of a batch.  A result that is written, verified and on its way
// to the disk waits to be installed with the rest: its file stays open and
// locked.  What the run says of a file waits too, for the files before it
// (without `out`, the file is done with).
struct Staged {
  std::string file;
  std::unique_ptr<tovrin::Input> in;
  std::unique_ptr<tovrin::Output> out;
  std::vector<tovrin::Sink::Held> lines;
};

// Every file this run has edited or made, with the name that first reached
// it: another name of the same file (the same path again, a symbolic link,
// a hard link) is not edited a second time.  A file is known by its device
// and inode, and by its change time: an inode freed once its file was
// replaced may be reused by a new file, which is another file, with
// another change time.
struct Edited {
  timespec ctime;
  std::string name;
};
static std::map<std::pair<dev_t, ino_t>, Edited> edited;

static const std::string *edited_as(const struct stat &st) {
#ifdef _WIN32
  // Its struct stat has no inode numbers: a file named twice is edited
  // twice, and the second run finds the first one's result.
  (void)st;
  return nullptr;
#else
  auto it = edited.find({st.st_dev, st.st_ino});
  if (it == edited.end() || it->second.ctime.tv_sec != st.st_ctim.tv_sec ||
      it->second.ctime.tv_nsec != st.st_ctim.tv_nsec)
    return nullptr;
  return &it->second.name;
#endif
}

// Records `st` (again, after an edit that changed it), under the name that
// reached it first.
static void note_edited(const struct stat &st, const std::string &name) {
#ifdef _WIN32
  (void)st, (void)name;
#else
  auto [it, added] = edited.try_emplace({st.st_dev, st.st_ino}, Edited{st.st_ctim, name});
  if (!added) it->second.ctime = st.st_ctim;
#endif
}

// The file that holds the result once it is installed: a new inode that
// replaced the target, or the target edited in place.
static void note_result(const tovrin::Output &out, const std::string &name) {
  struct stat st;
  if (out.result_file(st)) note_edited(st, name);
}

// Installs a batch: every result is made durable (the first fsync commits
// the journal for all of them), then each is renamed into place, then each
// directory is synced once.  Status 1 if any of them failed.  The renames
// and the syncs are one hold of the signals: a signal stops the renames,
// and ends the run once what was renamed is durable.
static int install_batch(std::vector<Staged> &batch) {
  int status = 0;
  struct Dir {
    dev_t dev;
    ino_t ino;
    int fd;
    std::vector<const Staged *> files;
  };
  std::vector<Dir> dirs;
  std::vector<Fault> faults(batch.size());
  for (size_t i = 0; i < batch.size(); i++)
    if (batch[i].out) faults[i] = batch[i].out->make_durable();
  Fault lost;  // standard output: the rest of the batch is not installed
  {
    tovrin::HoldSignals hold;
    for (size_t i = 0; i < batch.size() && !lost && !tovrin::interrupt_pending(); i++) {
      Staged &s = batch[i];
      sink.set_file(s.file.c_str(), true);
      input = s.in.get();
      Fault f = faults[i];
      if (!f) {
        sink.hold(std::move(s.lines));
        f = sink.print_held();
        if (!s.out) {
          lost = f;
          continue;
        }
      }
      if (!f) f = s.out->install(false);
      if (f) {
        refuse(f);
        status = 1;
        continue;
      }
      note_result(*s.out, s.file);
      struct stat st;
      if (!s.in->dir_synced || fstat(s.in->dir, &st)) continue;
      auto d = std::find_if(dirs.begin(), dirs.end(), [&](const Dir &x) {
        return x.dev == st.st_dev && x.ino == st.st_ino;
      });
      if (d == dirs.end()) d = dirs.insert(dirs.end(), Dir{st.st_dev, st.st_ino, s.in->dir, {}});
      d->files.push_back(&s);
    }
    input = nullptr;
    // The renames are durable only once their directories are.
    for (const Dir &d : dirs) {
#ifdef _WIN32
      if (_commit(d.fd) == 0) continue;  // none: Input::dir_synced is false there
#else
      if (fsync(d.fd) == 0 || errno == EINVAL) continue;
#endif
      Fault f = tovrin::fault("the file is replaced, but its directory cannot be synced (%s)",
                              strerror(errno));
      for (const Staged *s : d.files) {
        sink.set_file(s->file.c_str(), true);
        sink.error(f);
      }
      status = 1;
    }
  }
  for (Staged &s : batch) {
    s.out.reset();  // it removes its new file, if it is left, through the input's directory
    if (s.in) tovrin::close_input(*s.in);
  }
  batch.clear();
  if (lost) fail(lost);
  return status;
}

// How many results may wait at once: each holds three descriptors (the
// file, its directory and the new file).
static size_t batch_limit() {
#ifdef _WIN32
  return 256;  // handles are not limited as descriptors are
#else
  struct rlimit r;
  rlim_t n = getrlimit(RLIMIT_NOFILE, &r) == 0 ? r.rlim_cur : 256;
  return size_t(std::clamp<rlim_t>((n > 64 ? n - 64 : 0) / 3, 1, 256));
#endif
}

// One file, from its lock to its install (or its place in `batch`): 0 done,
// 1 refused (or --check found a miss).  The file's mapping is released only
// after a refusal is reported, since the report says whether a page of it
// was lost.  `status` takes the batches installed meanwhile.
static int run_file(const tovrin::Options &opts, const char *file, bool several,
                    std::vector<Staged> &batch, int &status) {
  using tovrin::Mode;
  sink.set_file(file, several);
  sink.queue(!batch.empty());
  // Whatever waits is installed first, and the lines go on from there.
  auto install_waiting = [&] {
    status = std::max(status, install_batch(batch));
    sink.set_file(file, several);
    sink.queue(false);
  };
  // An edit locks the file: a second run waits and then edits the result
  // of the first.  It waits holding no other lock, so that two runs over
  // the same files in different orders never wait for each other.
  bool reads = opts.mode == Mode::List || opts.mode == Mode::Check;
  // A name of a file this run has edited already: one line, and status 0.
  auto edited_already = [&](const std::string &first) {
    sink.progress_now("** Skipped: the same file as '%s'.\n",
                      tovrin::escape_name(first.c_str()).c_str());
    sink.queue(false);
    if (!batch.empty()) batch.push_back({file, nullptr, nullptr, sink.take_queued()});
    return 0;
  };
  struct stat named;
  if (!reads && stat(file, &named) == 0)
    if (const std::string *first = edited_as(named)) return edited_already(*first);
  auto in = std::make_unique<tovrin::Input>();
  std::unique_ptr<tovrin::Output> out;
  bool passed = true;
  Fault f = tovrin::open_input(file, *in, !reads, install_waiting);
  if (!f && !reads) {
    if (const std::string *first = edited_as(in->st)) {
      tovrin::close_input(*in);
      return edited_already(*first);
    }
    note_edited(in->st, file);
  }
  if (!f) {
    input = in.get();
    // The listing reads any ELF file; everything else needs a shared object.
    f = opts.mode == Mode::List ? tovrin::check_elf_ident(in->img)
                                : tovrin::check_elf_header(in->img);
  }
  auto run = [&] {
    return tovrin::with_target(in->img, [&](auto target) {
      return run_on<decltype(target)>(opts, *in, passed, out);
    });
  };
  if (!f) f = run();
  // A full disk may have room once the results that wait have replaced
  // their files, whose old blocks are then freed: one more try.
  if (f.no_space && !batch.empty()) {
    (void)sink.take_queued();  // what the failed try said
    out.reset();
    install_waiting();
    input = in.get();
    f = run();
  }
  // A run that read zeros where the file was cut short under it found
  // nothing to do, or answered about bytes that are not the file's.
  if (!f && tovrin::mapping_lost()) f = tovrin::changed_fault();
  if (f) refuse(f);
  input = nullptr;
  sink.queue(false);
  if (!f && out && out->staged()) {
    tovrin::unmap_input(*in);
    std::vector<tovrin::Sink::Held> lines = sink.take_queued(), held = sink.take_held();
    lines.insert(lines.end(), held.begin(), held.end());
    batch.push_back({file, std::move(in), std::move(out), std::move(lines)});
    return 0;
  }
  if (!f && out) note_result(*out, file);
  out.reset();
  tovrin::close_input(*in);
  if (!batch.empty()) {
    batch.push_back({file, nullptr, nullptr, sink.take_queued()});
    return f || !passed ? 1 : 0;
  }
  if (!f)
    if (Fault o = sink.flush_stdout()) fail(o);
  return f || !passed ? 1 : 0;
}

int main(int argc, char **argv) {
#ifdef _WIN32
  argv = tovrin::utf8_argv(argc);
#endif
  fill_standard_descriptors();
  tovrin::catch_signals();
  if (argc == 1) print_usage();

  tovrin::Options opts;
  bool list = false, check = false, rehash = false;
  parse_options(argc, argv, opts, list, check, rehash);
  choose_mode(opts, list, check, rehash);
  int files = argc - optind;
  if (files < 1) command_line_error("Please supply one or more ELF files\n");
  if (opts.output && files > 1) usage_error("-o cannot be used with more than one file");
  if (!opts.from != !opts.to) command_line_error("Please use -f and -t at the same time\n");
  if (opts.from && strlen(opts.from) != strlen(opts.to))
    command_line_error(std::string("The old and new function name must be same length! ('") +
                       tovrin::escape_name(opts.from) + "' is " +
                       std::to_string(strlen(opts.from)) + " bytes, '" +
                       tovrin::escape_name(opts.to) + "' is " +
                       std::to_string(strlen(opts.to)) + ")");
  // Several files are edited in batches, each installed as a whole.
  opts.batch = files > 1 && !opts.dry_run;
  std::vector<Staged> batch;
  size_t limit = batch_limit();
  int status = 0;
  for (int i = optind; i < argc; i++) {
    int done = run_file(opts, argv[i], files > 1, batch, status);
    status = std::max(status, done);
    if (batch.size() >= limit || i + 1 == argc) status = std::max(status, install_batch(batch));
  }
  // A refused file has said why, a lost standard output among the reasons.
  if (status == 0) finish_stdout();
  return status;
}
