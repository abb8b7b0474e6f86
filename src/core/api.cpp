// The library's entry (include/tovrin/tovrin.h): one run of the core on an
// image in memory, into a MemoryOutput, saying its lines into a sink that
// keeps them.  The tool runs the same core entry, run_image, on its files.
#include "tovrin/tovrin.h"

#include "core/escape.h"
#include "core/report.h"
#include "core/result.h"
#include "core/run.h"

namespace tovrin {
namespace {

Mode mode_of(EditMode m) {
  switch (m) {
    case EditMode::Rehash: return Mode::Rehash;
    case EditMode::Rename: return Mode::Rename;
    case EditMode::List: return Mode::List;
    case EditMode::Check: return Mode::Check;
    case EditMode::Convert: break;
  }
  return Mode::Convert;
}

// Options that cannot be used together, as the command line refuses them.
std::string options_fault(const EditOptions &o) {
  if (o.keep_gnu && o.mode != EditMode::Convert)
    return "keep_gnu is only for a conversion";
  if (o.mode != EditMode::Rename) return "";
  if (o.from.empty() || o.to.empty()) return "a rename needs the old and the new name";
  if (o.from.size() != o.to.size())
    return format("The old and new function name must be same length! ('%s' is %zu bytes, "
                  "'%s' is %zu)", escape_name(o.from.c_str()).c_str(), o.from.size(),
                  escape_name(o.to.c_str()).c_str(), o.to.size());
  return "";
}

// Each line the sink kept, without its newline.
std::vector<std::string> lines_of(const Sink &sink) {
  std::vector<std::string> lines;
  for (const Sink::Held &h : sink.said()) {
    size_t at = 0;
    while (at < h.text.size()) {
      size_t end = h.text.find('\n', at);
      if (end == std::string::npos) end = h.text.size();
      lines.push_back(h.text.substr(at, end - at));
      at = end + 1;
    }
  }
  return lines;
}

}  // namespace

EditResult edit(std::span<const uint8_t> image, const EditOptions &options) {
  EditResult r;
  r.error = options_fault(options);
  if (!r.error.empty()) {
    r.status = 2;
    return r;
  }
  Options opts;
  opts.mode = mode_of(options.mode);
  opts.keep_gnu = options.keep_gnu;
  if (opts.mode == Mode::Rename) opts.from = options.from.c_str(), opts.to = options.to.c_str();
  Sink sink;
  sink.quiet = options.quiet;
  sink.set_file(options.name.empty() ? nullptr : options.name.c_str());
  // The core only reads the input; the result is written into the output.
  Image input{const_cast<uint8_t *>(image.data()), image.size()};
  MemoryOutput *memory = nullptr;
  auto make_output = [&](std::unique_ptr<Output> &out) {
    out = std::make_unique<MemoryOutput>(input);
    memory = static_cast<MemoryOutput *>(out.get());
    return Fault{};
  };
  bool passed = true;
  std::unique_ptr<Output> out;
  Fault f = input.size ? run_image(opts, sink, input, make_output, passed, out)
                       : fault("is empty: not an ELF file");
  r.lines = lines_of(sink);
  r.error = f.text;
  r.status = f || !passed ? 1 : 0;
  bool edits = opts.mode != Mode::List && opts.mode != Mode::Check;
  if (!f && edits && memory && memory->committed())
    r.bytes.assign(memory->bytes().begin(), memory->bytes().end());
  else if (!f && edits)
    r.bytes.assign(image.begin(), image.end());
  return r;
}

}  // namespace tovrin
