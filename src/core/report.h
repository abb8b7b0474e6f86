// The one voice of the tool: every line it says goes through a Sink, which
// the caller hands to the run.  This one keeps the lines it is given, in
// order; the command line's prints them (cli/console.h).
//
// A line about a file reads "tovrin: FILE: message", with the file's name
// escaped; a line about the command line "tovrin: message".  Progress lines
// ("** ...", standard output) and warnings (standard error) describe an
// edit, so both are held until the edit's result has been verified, and
// printed just before it is installed: a log never says that a file was
// converted when it was not, and a closed or full standard output stops
// the run while the file is still as it was.  Errors are printed at once;
// so are the answers of the listing and of --check.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/tovrin.h"

namespace tovrin {

// Where a line goes: standard output (progress, answers) or standard error
// (warnings, errors).
enum class Stream { Out, Err };

class Sink {
 public:
  virtual ~Sink() = default;

  // -q: no progress lines.
  bool quiet = false;

  // The file that the lines after this are about (none: the command line).
  // With `several`, one of several files of the run: its lines on standard
  // output start with its name too.
  void set_file(const char *path, bool several = false);

  // A progress line, with its newline, held until print_held().
  void progress(const char *fmt, ...) __attribute__((format(TOVRIN_PRINTF, 2, 3)));
  // A warning about the file, without prefix or newline, held likewise.
  void warning(const std::string &text);
  // A refusal, at once, after whatever reached standard output before it.
  void error(const Fault &f);
  // A whole line of an answer on standard output (the listing, --check),
  // at once.
  void answer(const char *fmt, ...) __attribute__((format(TOVRIN_PRINTF, 2, 3)));
  // A progress line printed at once: for a run that refuses after saying
  // what it looked for.
  void progress_now(const char *fmt, ...) __attribute__((format(TOVRIN_PRINTF, 2, 3)));

  // Prints what is held, in the order it was said, and forgets it.  A write
  // to standard output that fails is a fault: the caller must not go on as
  // if the user had read it.
  Fault print_held();
  // Forgets what is held: the work it describes did not happen.
  void drop_held() { held_.clear(); }

  struct Held {
    Stream stream;
    std::string text;  // the whole line, its file named
  };
  // Hands what is held over, to be held again later, for a file whose
  // install waits for others.
  std::vector<Held> take_held() { return std::exchange(held_, {}); }
  void hold(std::vector<Held> lines) { held_ = std::move(lines); }
  // While files wait to be installed, the lines about the files after them
  // wait too, so that the log keeps the order of the files: with `on`,
  // every line is queued instead of printed, until take_queued().
  void queue(bool on) { queuing_ = on; }
  std::vector<Held> take_queued() { return std::exchange(queued_, {}); }
  // Flushes standard output; a fault when any write to it failed.
  virtual Fault flush_stdout() { return {}; }

  // The lines said so far, when the sink keeps them (it does unless a
  // subclass writes them out).
  const std::vector<Held> &said() const { return said_; }

 protected:
  // Writes one whole line; false when it did not reach its stream.
  virtual bool put(Stream stream, const std::string &text) {
    said_.push_back({stream, text});
    return true;
  }

 private:
  std::string prefix() const;
  std::string out_prefix() const { return several_ ? file_ + ": " : ""; }
  void emit(Stream stream, std::string text);
  std::string file_;  // escaped; empty: no file
  bool several_ = false;
  std::vector<Held> held_;
  bool queuing_ = false;
  std::vector<Held> queued_;
  std::vector<Held> said_;
};

}  // namespace tovrin
