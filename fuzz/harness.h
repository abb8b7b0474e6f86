// Runs tovrin's real sequence (run<E>, as the driver calls it) on an
// in-memory file, and traps on any broken promise.
//
// The input and the result live in heap buffers of exactly their size, so
// AddressSanitizer reports a single byte read or written outside either (a
// mapping would hide that up to the end of its last page).
//
// The promises checked besides memory safety and UB:
//   - the input is never written: the driver maps it read-only, and every
//     edit goes to a new file;
//   - with TOVRIN_FUZZ_STRICT set, no result fails the check that runs
//     before it is installed unless its input fails that check too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../tests/open_gap.h"
#include "core/run.h"

namespace fuzz {

using tovrin::Fault;
using tovrin::Image;

enum class Mode { List, Check, Default, Rehash, Rename, KeepGnu };

// The rename asked for by the rename target: a name the seed libraries
// export, so that the fuzzer starts from inputs where it succeeds.
constexpr const char *kOldName = "fn_1";
constexpr const char *kNewName = "gn_1";

// A file system refuses to grow a file past what it can hold, and the run
// ends with a refusal.  Results beyond this stand for that case, so the
// fuzzer does not spend its memory on them.
constexpr uint64_t kMaxGrowth = 64u << 20;

struct Buffer {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size;
  explicit Buffer(uint64_t n) : bytes(new uint8_t[n ? n : 1]), size(n) {}
  Image image() { return {bytes.get(), size}; }
};

// The result in a buffer of exactly its size.
class FuzzOutput : public tovrin::Output {
 public:
  explicit FuzzOutput(Image input) : input_(input) {}
  Fault build(const tovrin::Layout &l, Image &result) override {
    if (l.new_size > input_.size + kMaxGrowth)
      return tovrin::fault("no room for the result");
    result_ = std::make_unique<Buffer>(l.new_size);
    memcpy(result_->bytes.get(), input_.data, input_.size);
    memset(result_->bytes.get() + input_.size, 0, l.new_size - input_.size);
    tovrin::open_gap(result_->image(), l);
    result = result_->image();
    return {};
  }
  Fault commit() override { return {}; }

 private:
  Image input_;
  std::unique_ptr<Buffer> result_;
};

inline bool strict() {
  static const bool on = getenv("TOVRIN_FUZZ_STRICT") != nullptr;
  return on;
}

// One run of the driver in `mode` on the file `data`.
inline void run(const uint8_t *data, size_t size, Mode mode) {
  if (size == 0) return;  // an empty file cannot be mapped: refused first
  Buffer file(size);
  memcpy(file.bytes.get(), data, size);
  Image img = file.image();
  if (tovrin::check_elf_header(img)) return;

  tovrin::Options opts;
  opts.mode = mode == Mode::List     ? tovrin::Mode::List
              : mode == Mode::Check  ? tovrin::Mode::Check
              : mode == Mode::Rehash ? tovrin::Mode::Rehash
              : mode == Mode::Rename ? tovrin::Mode::Rename
                                     : tovrin::Mode::Convert;
  opts.keep_gnu = mode == Mode::KeepGnu;
  if (mode == Mode::Rename) opts.from = kOldName, opts.to = kNewName;
  auto make_output = [&](std::unique_ptr<tovrin::Output> &out) {
    out = std::make_unique<FuzzOutput>(img);
    return Fault{};
  };
  tovrin::Sink sink;  // keeps what the run says, which no one reads
  Fault f = tovrin::with_target(img, [&](auto target) {
    tovrin::Ctx<decltype(target)> ctx{opts, sink, img, make_output};
    return tovrin::run<decltype(target)>(ctx);
  });
  // A result that fails its check is never installed: that is a refusal,
  // and safe.  With TOVRIN_FUZZ_STRICT set, one whose input passes the same
  // check traps too: the planner should have refused it before anything was
  // written, and such inputs show where its checks fall short.
  if (f.unsound && strict()) {
    fprintf(stderr, "the result failed its check: %s\n", f.text.c_str());
    __builtin_trap();
  }
  if (memcmp(file.bytes.get(), data, size) != 0) __builtin_trap();
}

}  // namespace fuzz
