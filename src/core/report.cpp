/*
 * Builds the program's messages and decides when they come out. Progress and warning lines wait in
 * held_, in the order they were made, until print_held; the other messages go through emit at once
 * and so can overtake them. While queuing_ is set, both paths end in queued_ instead of the
 * streams.
 */
#include "core/report.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "core/escape.h"

namespace tovrin {

std::string vformat(const char *fmt, va_list ap) {
  va_list again;
  // The measuring pass uses up `ap`, so the writing pass needs its own copy.
  va_copy(again, ap);
  std::string text;
  int n = vsnprintf(nullptr, 0, fmt, ap);
  if (n > 0) {
    // Room for the NUL that vsnprintf writes: "abc" gives n = 3 and 4 bytes, cut back to 3 below.
    text.resize(size_t(n) + 1);
    vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(size_t(n));
  }
  va_end(again);
  return text;
}

std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  return text;
}

Fault fault(const char *fmt, ...) {
  Fault f;
  va_list ap;
  va_start(ap, fmt);
  f.text = vformat(fmt, ap);
  va_end(ap);
  return f;
}

// Strips what Sink::error adds again: "tovrin: bad\n" becomes "bad".
Fault fixed_message(const char *text) {
  std::string_view t(text);
  if (t.starts_with("tovrin: ")) t.remove_prefix(8);
  if (t.ends_with('\n')) t.remove_suffix(1);
  return fault("%.*s", int(t.size()), t.data());
}

void Sink::set_file(const char *path, bool several) {
  file_ = path ? escape_name(path) : "";
  several_ = several && path;
}

std::string Sink::prefix() const {
  return file_.empty() ? "tovrin: " : "tovrin: " + file_ + ": ";
}

void Sink::progress(const char *fmt, ...) {
  if (quiet) return;
  va_list ap;
  va_start(ap, fmt);
  held_.push_back({Stream::Out, out_prefix() + vformat(fmt, ap)});
  va_end(ap);
}

void Sink::progress_now(const char *fmt, ...) {
  if (quiet) return;
  va_list ap;
  va_start(ap, fmt);
  emit(Stream::Out, out_prefix() + vformat(fmt, ap));
  va_end(ap);
}

void Sink::warning(const std::string &text) {
  held_.push_back({Stream::Err, prefix() + text + "\n"});
}

void Sink::error(const Fault &f) {
  // Earlier output comes first; a failed flush must not keep the error from being printed.
  if (!queuing_) (void)flush_stdout();
  emit(Stream::Err, prefix() + f.text + "\n");
}

void Sink::answer(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(Stream::Out, out_prefix() + vformat(fmt, ap));
  va_end(ap);
}

void Sink::emit(Stream stream, std::string text) {
  if (queuing_)
    queued_.push_back({stream, std::move(text)});
  else
    put(stream, text);
}

Fault Sink::print_held() {
  std::vector<Held> lines;
  // Emptied before printing, so lines left after a failure are dropped, not repeated by a later
  // call.
  lines.swap(held_);
  if (queuing_) {
    for (Held &h : lines) queued_.push_back(std::move(h));
    return {};
  }
  for (const Held &h : lines) {
    // Standard error is unbuffered; standard output is flushed before each
    // warning, so that a log of both keeps their order.
    if (h.stream == Stream::Err) {
      if (Fault f = flush_stdout()) return f;
      put(Stream::Err, h.text);
    } else if (!put(Stream::Out, h.text)) {
      break;
    }
  }
  return flush_stdout();
}

}  // namespace tovrin
