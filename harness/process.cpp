/*
 * Starts a child in a process group of its own, with its standard output and error on pipes or in
 * files, and later reaps it under a deadline, reading both pipes while it waits. `start` sets
 * `pid_`, `out_fd_`, `err_fd_` and `started_`. `read_line` and `wait_for_output` add to `out_`
 * from the pipe. `collect`, reached through `finish`, `finish_within` or `stop`, drains the rest,
 * reaps or kills the group, closes the descriptors and sets `pid_` to -1, so a later `stop` or the
 * destructor does nothing. Temporary folders and a few small helpers for running commands sit
 * alongside.
 */
#include "harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace stb::harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto grace = std::chrono::milliseconds(500);  // between SIGTERM and SIGKILL

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// One read of up to 8192 bytes, appended to `into`. End of file, or an error other than EINTR or
// EAGAIN, closes the descriptor and sets it to -1. That ends every wait loop here that tests `fd
// >= 0`.
void drain(int& fd, std::string& into) {
  std::array<char, 8192> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n > 0) {
    into.append(buffer.data(), static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close_fd(fd);
  }
}

// The time left is rounded up and clamped to 0..1000 ms, so a poll never wakes just short of the
// deadline. For example, 1.2 ms left gives 2, and 5 s left gives 1000, so the caller's loop looks
// again at least every second.
int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1000));
}

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

Process::~Process() {
  stop();
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool Process::start(const std::vector<std::string>& argv, const RunOptions& options) {
  options_ = options;
  out_.clear();
  err_.clear();
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int file_fd = -1;
  int error_fd = -1;
  // With no output file, both streams go to pipes; with one, the child writes to files and
  // `out_fd_` and `err_fd_` stay -1.
  if (options.output_file.empty()) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      return false;
    }
  } else {
    const int mode = options.append ? O_APPEND : O_TRUNC;
    file_fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0644);
    if (file_fd < 0) {
      return false;
    }
    if (!options.error_file.empty()) {
      error_fd = ::open(options.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (error_fd < 0) {
        ::close(file_fd);
        return false;
      }
    }
  }
  // `execvp` takes a null-terminated array of `char*`; the strings themselves are not written to.
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  started_ = Clock::now();
  pid_ = ::fork();
  // In the child: becoming a group leader lets `kill(-pid_)` reach it and everything it starts.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (options.default_signals) {
      for (int s = 1; s < NSIG; ++s) {
        ::signal(s, SIG_DFL);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    const int out = file_fd >= 0 ? file_fd : out_pipe[1];
    // Standard error goes to the error file if open, else to the output file, else to its own
    // pipe.
    const int err = error_fd >= 0 ? error_fd : file_fd >= 0 ? file_fd : err_pipe[1];
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const int null_in = ::open("/dev/null", O_RDONLY);
    // If standard input was closed, `open` returns 0, which is already in place, so there is
    // nothing to move or close.
    if (null_in > STDIN_FILENO) {
      ::dup2(null_in, STDIN_FILENO);
      ::close(null_in);  // no descriptor left over in the program
    }
    ::execvp(args[0], args.data());
    // Reached only when `execvp` failed; 127 is the exit status `collect` then reports.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  // The parent closes its copies of the write ends, so the pipes reach end of file once the child
  // and its descendants close theirs.
  if (file_fd >= 0) {
    ::close(file_fd);
    if (error_fd >= 0) {
      ::close(error_fd);
    }
  } else {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (pid_ < 0) {
      close_fd(out_fd_);
      close_fd(err_fd_);
    }
  }
  if (pid_ < 0) {
    return false;
  }
  // Set from both sides, so that a signal sent at once reaches the group.
  ::setpgid(pid_, pid_);
  // Closing the only reading end leaves the child's standard output a pipe with no reader.
  if (options.close_stdout) {
    close_fd(out_fd_);
  }
  return true;
}

std::string Process::read_line(std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  // Stops at the first line end, at end of file, or at the deadline; the line stays in `out_` for
  // later calls.
  while (out_.find('\n') == std::string::npos && out_fd_ >= 0 && Clock::now() < end) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, poll_ms(end)) > 0) {
      drain(out_fd_, out_);
    }
  }
  const auto at = out_.find('\n');
  return at == std::string::npos ? std::string() : out_.substr(0, at + 1);
}

bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  while (out_.find(text) == std::string::npos && out_fd_ >= 0 && Clock::now() < end) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, poll_ms(end)) > 0) {
      drain(out_fd_, out_);
    }
  }
  return out_.find(text) != std::string::npos;
}

void Process::send_signal(int signal) const {
  if (pid_ > 0) {
    ::kill(pid_, signal);
  }
}

RunResult Process::finish() { return collect(started_ + options_.deadline); }

RunResult Process::finish_within(std::chrono::milliseconds limit) { return collect(Clock::now() + limit); }

RunResult Process::collect(Clock::time_point deadline) {
  RunResult r;
  // Never started, or already collected: a default result with status -1.
  if (pid_ <= 0) {
    return r;
  }
  // A pidfd wakes the wait the moment the child ends, so the end time is
  // exact even when its output goes to a file.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  int status = 0;
  bool reaped = false;
  // Runs until the child is reaped and both pipes are at end of file, or until the deadline,
  // draining the pipes as it goes.
  while (Clock::now() < deadline && (!reaped || out_fd_ >= 0 || err_fd_ >= 0)) {
    std::array<pollfd, 3> p{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {reaped ? -1 : pidfd, POLLIN, 0}}};
    const bool can_wake = out_fd_ >= 0 || err_fd_ >= 0 || (pidfd >= 0 && !reaped);
    // With no descriptor that could wake it, the poll waits 2 ms so that `wait4` is retried rather
    // than spun.
    const int ready = ::poll(p.data(), p.size(), can_wake ? poll_ms(deadline) : 2);
    if (ready > 0 && out_fd_ >= 0 && p[0].revents != 0) {
      drain(out_fd_, out_);
    }
    if (ready > 0 && err_fd_ >= 0 && p[1].revents != 0) {
      drain(err_fd_, err_);
    }
    if (!reaped && ::wait4(pid_, &status, WNOHANG, &r.usage) == pid_) {
      reaped = true;
      r.end_ns = monotonic_ns();
    }
  }
  if (pidfd >= 0) {
    ::close(pidfd);
  }
  // On a deadline: SIGTERM to the group, then 2 ms checks for up to 500 ms, then SIGKILL and a
  // blocking wait.
  if (!reaped) {
    r.killed = true;
    (void)::kill(-pid_, SIGTERM);  // the group may already be gone
    const auto hard = Clock::now() + grace;
    while (::wait4(pid_, &status, WNOHANG, &r.usage) == 0) {
      if (Clock::now() >= hard) {
        (void)::kill(-pid_, SIGKILL);
        (void)::wait4(pid_, &status, 0, &r.usage);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.end_ns = monotonic_ns();
  }
  // Whatever the child started and left behind goes with it.
  (void)::kill(-pid_, SIGKILL);
  pid_ = -1;
  close_fd(out_fd_);
  close_fd(err_fd_);
  r.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  // Status and signal are filled only when not killed, so a killed run keeps status -1 and signal
  // 0.
  if (!r.killed && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (!r.killed && WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  // An output file is read back unless it is an appended log; when errors shared that file, `err_`
  // stays empty.
  r.out = options_.output_file.empty() || options_.append ? out_ : read_text(options_.output_file);
  r.err = options_.error_file.empty() || options_.output_file.empty() ? err_ : read_text(options_.error_file);
  return r;
}

void Process::stop() {
  if (pid_ > 0) {
    (void)collect(Clock::now());
  }
}

RunOptions logged_to(const std::string& log) {
  RunOptions options;
  options.output_file = log.empty() ? "/dev/null" : log;
  options.append = true;
  return options;
}

std::vector<std::string> shell(const std::string& command) { return {"/bin/sh", "-c", command}; }

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  Process p;
  if (!p.start(argv, options)) {
    return {};
  }
  return p.finish();
}

// Words are split at white space by `>>`, so quoting is not honoured.
std::vector<std::string> env_words(const char* name) {
  std::vector<std::string> words;
  if (const char* value = std::getenv(name); value != nullptr) {
    std::istringstream in(value);
    for (std::string w; in >> w;) {
      words.push_back(w);
    }
  }
  return words;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir(std::string_view prefix) {
  // `mkdtemp` replaces the X's in place; on failure `path_` stays empty and `write` returns empty.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;  // best effort: a leftover folder fails no test
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string TempDir::at(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  if (path_.empty()) {
    return {};
  }
  const std::string path = at(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.good() ? path : std::string();
}

}  // namespace stb::harness
