#include "report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tovrin {

bool quiet = false;

namespace {

struct Held {
  FILE *stream;
  std::string text;
};
std::vector<Held> held;

}  // namespace

void progress(const char *fmt, ...) {
  if (quiet) return;
  va_list ap;
  va_start(ap, fmt);
  held.push_back({stdout, vformat(fmt, ap)});
  va_end(ap);
}

void hold_warning(const std::string &line) { held.push_back({stderr, line + "\n"}); }

Fault flush_stdout() {
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout)) return {};
  return fault("cannot write to standard output (%s)", strerror(errno ? errno : EIO));
}

Fault print_held() {
  std::vector<Held> lines;
  lines.swap(held);
  for (const Held &h : lines) {
    // Standard error is unbuffered; standard output is flushed before each
    // warning, so that a log of both keeps their order.
    if (h.stream == stderr) {
      if (Fault f = flush_stdout()) return f;
      fputs(h.text.c_str(), stderr);
    } else if (fputs(h.text.c_str(), stdout) == EOF) {
      break;
    }
  }
  return flush_stdout();
}

void drop_held() { held.clear(); }

}  // namespace tovrin
