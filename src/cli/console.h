// The sink of the command line: each line is written to standard output or
// standard error as it is let go.
#pragma once

#include "core/report.h"

namespace tovrin {

class ConsoleSink : public Sink {
 public:
  Fault flush_stdout() override;

 protected:
  bool put(Stream stream, const std::string &text) override;
};

}  // namespace tovrin
