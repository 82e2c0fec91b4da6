// A child's standard output that lands straight in this process's memory:
// a memory file (memfd) that the child writes and this process keeps
// mapped, for a caller that runs one command again and again and reads its
// large output each time (the polls of -wait: megabytes of kubectl's JSON
// every two seconds). Read through a pipe, every byte of such an output is
// copied out of the kernel, which costs more than reading the JSON; here
// the child's writes land in pages this process has mapped once and keeps
// from run to run, so a run costs neither a copy nor fresh memory. The file
// is sealed against shrinking, so that no writer can cut it under the
// mapping. runProcessInto (process.h) runs a child with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quorvane {

// The zero bytes that follow the text of a SharedOutput, for a reader that
// reads a little past the end of its input (simdjson: SIMDJSON_PADDING).
inline constexpr std::size_t kOutputPadding = 64;

class SharedOutput {
 public:
  SharedOutput() = default;
  ~SharedOutput();
  SharedOutput(const SharedOutput&) = delete;
  SharedOutput& operator=(const SharedOutput&) = delete;

  // What the last run wrote, followed by at least kOutputPadding readable
  // zero bytes; valid until the next run. Empty before the first.
  std::string_view text() const;

 private:
  friend class SharedOutputRun;
  int fd_ = -2;  // the memory file; -2: not made yet, -1: the system gives none
  char* map_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
  bool viaPipe_ = false;  // the last run's output went through a pipe into pipe_
  std::string pipe_;
};

// One run's use of a SharedOutput, for runProcessInto.
class SharedOutputRun {
 public:
  explicit SharedOutputRun(SharedOutput& output) : output_(output) {}

  // Before the child starts: the descriptor to give it as its standard
  // output, the memory file rewound to its start; -1 when the system makes
  // no memory file (the output is then to be read from a pipe into
  // pipeSink()).
  int descriptor();
  std::string& pipeSink();

  // After the child has ended: takes in what it wrote (from the file's
  // offset, which the child's writes moved on). Errors: "not enough memory
  // to hold the output of PROGRAM" when the text cannot be mapped, or the
  // system's text of a failed ftruncate ("ftruncate: TEXT").
  [[nodiscard]] Result<void> collect(const std::string& program);

 private:
  SharedOutput& output_;
};

}  // namespace quorvane
