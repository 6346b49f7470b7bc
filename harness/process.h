// Child processes for the tests and the benchmarks: each started in a
// process group of its own so that whatever it starts in turn (a Windows
// emulator, a shell's children) ends with it, waited for under a deadline
// after which the whole group is killed, its output on pipes or in a file,
// its end told apart as an exit status or a signal, with its resource usage.
//
// Also the one owner of temporary folders: what a test writes under /tmp
// goes into a TempDir and is gone with it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stb::harness {

struct RunOptions {
  std::chrono::milliseconds deadline{200'000};  // from the start; then the group is killed
  // When set, standard output and standard error both go to this one open
  // file (as with "> file 2>&1"); `out` holds the file afterwards unless
  // `append` (a log that others write to as well).
  std::string output_file;
  bool append = false;
  // With `output_file`: standard error to this file of its own instead
  // (truncated; `err` holds it afterwards).
  std::string error_file;
  // Every signal at its default action and none blocked, as from an
  // interactive shell (a test runner may have left some ignored).
  bool default_signals = false;
  // Standard output a pipe whose reading end is closed before the child runs.
  bool close_stdout = false;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;       // exit status; -1 when killed or signalled
  int signal = 0;        // the signal that ended it, or 0
  bool killed = false;   // the deadline passed
  double seconds = 0;    // wall time from start to exit
  std::int64_t end_ns = 0;  // CLOCK_MONOTONIC when it was reaped
  rusage usage{};        // CPU time and peak resident memory of the child
  [[nodiscard]] bool exited() const { return status >= 0; }
};

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (looked up on PATH) with the arguments. False when it
  // cannot be started.
  bool start(const std::vector<std::string>& argv, const RunOptions& options = {});
  // Reads standard output up to the first line end (kept in the output),
  // at most until `wait` from now; empty on failure.
  std::string read_line(std::chrono::milliseconds wait);
  // Reads standard output until it holds `text` (kept in the output), at
  // most until `wait` from now: a cue to act on instead of a fixed sleep.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds wait);
  void send_signal(int signal) const;
  // Collects the rest of the output and waits for the exit, at the latest
  // until the deadline of the options.
  RunResult finish();
  // The same, the deadline `limit` from now.
  RunResult finish_within(std::chrono::milliseconds limit);
  // Ends the whole group at once (SIGTERM, then SIGKILL) and reaps the child.
  void stop();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  RunResult collect(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  RunOptions options_;
  std::string out_;
  std::string err_;
  std::chrono::steady_clock::time_point started_;
};

// Both output streams appended to `log` (/dev/null when empty).
RunOptions logged_to(const std::string& log);
// The words that run a shell command line.
std::vector<std::string> shell(const std::string& command);

// Runs argv to its end under the options.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The words of an environment variable, split at white space; none when unset.
std::vector<std::string> env_words(const char* name);

std::string read_text(const std::string& path);

// A fresh folder under the temporary directory, removed with everything in
// it when the owner goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "stb-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when the folder could not be made.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The path of `name` in the folder.
  [[nodiscard]] std::string at(std::string_view name) const;
  // Writes `bytes` to `name` in the folder; its path, or empty on failure.
  std::string write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

}  // namespace stb::harness
