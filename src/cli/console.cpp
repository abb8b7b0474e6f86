/*
 * Prints through stdio, whose buffering can delay a write error until the flush.
 */
#include "cli/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tovrin {

bool ConsoleSink::put(Stream stream, const std::string &text) {
  return fputs(text.c_str(), stream == Stream::Out ? stdout : stderr) != EOF;
}

Fault ConsoleSink::flush_stdout() {
  // Stays 0 when only an earlier write failed; EIO is then reported.
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout)) return {};
  return fault("cannot write to standard output (%s)", strerror(errno ? errno : EIO));
}

}  // namespace tovrin
