// tovrin's command-line driver: the options, the files, and the exit
// status.  What a run does to an image is the core's (core/run.h); the file
// layer (io/) opens the file and installs the result.
//
// Exit status: 0 when the run completes, 1 when the file cannot be used, an
// operation refuses it or --check finds a table that misses a symbol, 2 for
// a bad command line.  A refusal leaves the file byte for byte as it was.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "core/escape.h"
#include "io/batch.h"
#include "io/output.h"
#include "io/signals.h"
#ifdef _WIN32
#include "io/win32/win32.h"
#endif

namespace tovrin {
namespace {

// A file of a batch.  A result that is written, verified and on its way
// to the disk waits to be installed with the rest: its file stays open and
// locked.  What the run says of a file waits too, for the files before it
// (without `out`, the file is done with).
struct Staged {
  std::string file;
  std::unique_ptr<Input> in;
  std::unique_ptr<Output> out;
  std::vector<Sink::Held> lines;
};

// Everything the run over the command line's files keeps between them.
struct Driver {
  ConsoleSink sink;
  Options opts;
  const Input *input = nullptr;  // the file being worked on, once it is open
  EditedFiles edited;
  std::vector<Staged> batch;
  int status = 0;
};

// The refusal of one file: one line.  (run() has dropped what it held back:
// the work those lines describe is not done.)
void refuse(Driver &d, Fault f) {
  // Whatever a step made of bytes that changed or vanished under it, the
  // cause is the other program that changed the file.
  if (!f.installed && (mapping_lost() || (d.input && moved_or_resized(*d.input))))
    f = changed_fault();
  d.sink.error(f);
}

// A fault that ends the whole run.
[[noreturn]] void fail(Driver &d, Fault f) {
  refuse(d, f);
  exit(1);
}

// One run on the open input.  The result replaces the file, or goes to -o;
// only a run that has something to write makes it.  A dry run asks what
// the real run would need of the file and its directory, then builds and
// checks the result in memory.  The output it made, if any, is handed back
// in `out`: staged for its batch, installed, or discarded.
Fault run_on(Driver &d, Input &in, bool &passed, std::unique_ptr<Output> &out) {
  const Options &opts = d.opts;
  auto make_output = [&](std::unique_ptr<Output> &o) {
    std::string warning;
    Fault f = opts.dry_run ? probe_output(in, opts.output, warning)
                           : open_output(in, opts.output, o, warning);
    if (!f && !warning.empty()) d.sink.warning(warning);
    if (!f && opts.dry_run) o = std::make_unique<MemoryOutput>(in.img);
    return f;
  };
  return run_image(opts, d.sink, in.img, make_output, passed, out);
}

// Says what waited to be said of a staged file and renames its result into
// place; a fault when either failed.  Standard output lost is `lost`: the
// rest of the batch is not installed.
Fault install_one(Driver &d, Staged &s, Fault f, Fault &lost) {
  d.sink.set_file(s.file.c_str(), true);
  d.input = s.in.get();
  if (f) return f;
  d.sink.hold(std::move(s.lines));
  f = d.sink.print_held();
  if (!s.out) {
    lost = f;
    return {};
  }
  if (!f) f = s.out->install(false);
  if (!f) d.edited.note_result(*s.out, s.file);
  return f;
}

// Installs the batch: every result is made durable (the first fsync commits
// the journal for all of them), then each is renamed into place, then each
// directory is synced once.  Status 1 if any of them failed.  The renames
// and the syncs are one hold of the signals: a signal stops the renames,
// and ends the run once what was renamed is durable.
int install_batch(Driver &d) {
  std::vector<Staged> &batch = d.batch;
  int status = 0;
  DirSyncs dirs;
  std::vector<Fault> faults(batch.size());
  for (size_t i = 0; i < batch.size(); i++)
    if (batch[i].out) faults[i] = batch[i].out->make_durable();
  Fault lost;
  {
    HoldSignals hold;
    for (size_t i = 0; i < batch.size() && !lost && !interrupt_pending(); i++) {
      if (Fault f = install_one(d, batch[i], faults[i], lost)) {
        refuse(d, f);
        status = 1;
      } else if (batch[i].out) {
        dirs.add(*batch[i].in, batch[i].file);
      }
    }
    d.input = nullptr;
    // The renames are durable only once their directories are.
    for (auto &[file, f] : dirs.sync()) {
      d.sink.set_file(file.c_str(), true);
      d.sink.error(f);
      status = 1;
    }
  }
  for (Staged &s : batch) {
    s.out.reset();  // it removes its new file, if it is left, through the input's directory
    if (s.in) close_input(*s.in);
  }
  batch.clear();
  if (lost) fail(d, lost);
  return status;
}

// Whatever waits is installed first, and the lines go on from there.
void install_waiting(Driver &d, const char *file, bool several) {
  d.status = std::max(d.status, install_batch(d));
  d.sink.set_file(file, several);
  d.sink.queue(false);
}

// A name of a file this run has edited already: one line, and status 0.
int edited_already(Driver &d, const char *file, const std::string &first) {
  d.sink.progress_now("** Skipped: the same file as '%s'.\n", escape_name(first.c_str()).c_str());
  d.sink.queue(false);
  if (!d.batch.empty()) d.batch.push_back({file, nullptr, nullptr, d.sink.take_queued()});
  return 0;
}

// The run on the open file, and its one more try: a full disk may have
// room once the results that wait have replaced their files, whose old
// blocks are then freed.
Fault run_and_retry(Driver &d, const char *file, bool several, Input &in, bool &passed,
                    std::unique_ptr<Output> &out) {
  Fault f = run_on(d, in, passed, out);
  if (f.no_space && !d.batch.empty()) {
    (void)d.sink.take_queued();  // what the failed try said
    out.reset();
    install_waiting(d, file, several);
    d.input = &in;
    f = run_on(d, in, passed, out);
  }
  // A run that read zeros where the file was cut short under it found
  // nothing to do, or answered about bytes that are not the file's.
  if (!f && mapping_lost()) f = changed_fault();
  return f;
}

// After the run on a file: its result staged in the batch, or the file done
// with.  0 done, 1 refused (or --check found a miss).
int finish_file(Driver &d, const char *file, std::unique_ptr<Input> in,
                std::unique_ptr<Output> out, Fault f, bool passed) {
  if (!f && out && out->staged()) {
    unmap_input(*in);
    std::vector<Sink::Held> lines = d.sink.take_queued(), held = d.sink.take_held();
    lines.insert(lines.end(), held.begin(), held.end());
    d.batch.push_back({file, std::move(in), std::move(out), std::move(lines)});
    return 0;
  }
  if (!f && out) d.edited.note_result(*out, file);
  out.reset();
  close_input(*in);
  if (!d.batch.empty()) {
    d.batch.push_back({file, nullptr, nullptr, d.sink.take_queued()});
    return f || !passed ? 1 : 0;
  }
  if (!f)
    if (Fault o = d.sink.flush_stdout()) fail(d, o);
  return f || !passed ? 1 : 0;
}

// One file, from its lock to its install (or its place in the batch).  An
// edit locks the file: a second run waits and then edits the result of the
// first.  It waits holding no other lock, so that two runs over the same
// files in different orders never wait for each other.  The file's mapping
// is released only after a refusal is reported, since the report says
// whether a page of it was lost.
int run_file(Driver &d, const char *file, bool several) {
  d.sink.set_file(file, several);
  d.sink.queue(!d.batch.empty());
  bool reads = d.opts.mode == Mode::List || d.opts.mode == Mode::Check;
  if (!reads)
    if (const std::string *first = d.edited.edited_as(file))
      return edited_already(d, file, *first);
  auto in = std::make_unique<Input>();
  std::unique_ptr<Output> out;
  bool passed = true;
  Fault f = open_input(file, *in, !reads, [&] { install_waiting(d, file, several); });
  if (!f && !reads) {
    if (const std::string *first = d.edited.edited_as(*in)) {
      close_input(*in);
      return edited_already(d, file, *first);
    }
    d.edited.note(*in, file);
  }
  if (!f) {
    d.input = in.get();
    f = run_and_retry(d, file, several, *in, passed, out);
  }
  if (f) refuse(d, f);
  d.input = nullptr;
  d.sink.queue(false);
  return finish_file(d, file, std::move(in), std::move(out), f, passed);
}

}  // namespace
}  // namespace tovrin

int main(int argc, char **argv) {
  using namespace tovrin;
#ifdef _WIN32
  // The narrow argv is in the ANSI code page, which cannot hold every name.
  argv = utf8_argv(argc);
#endif
  fill_standard_descriptors();
  catch_signals();
  Driver d;
  int first = read_command_line(argc, argv, d.sink, d.opts);
  int files = argc - first;
  size_t limit = batch_limit();
  for (int i = first; i < argc; i++) {
    int done = run_file(d, argv[i], files > 1);
    d.status = std::max(d.status, done);
    if (d.batch.size() >= limit || i + 1 == argc)
      d.status = std::max(d.status, install_batch(d));
  }
  // A refused file has said why, a lost standard output among the reasons.
  if (d.status == 0) finish_stdout(d.sink);
  return d.status;
}
