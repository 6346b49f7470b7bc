// port_watch: runs a downloader on a serial port inside the test guest and
// reports how the guest's kernel holds that port before, during and after.
//
//   port_watch DEVICE --at-tx N [--second] --out FILE --err FILE -- COMMAND ARGS...
//
// The port is opened here before COMMAND starts and held to the end. Opening
// a terminal raises DTR and RTS, so an open made during the download would
// change the very lines it wants to see; a descriptor opened first shows what
// the downloader set. Once the port has transmitted N bytes (the driver's own
// count), the state is reported and "watch marked" printed, which the host
// takes as its cue (to pull the adapter out, for one). With --second, a second
// COMMAND is then run on the same port and its status and error text shown.
// Every line starts with "watch " so the host can pick it out of the console.

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// CPU time the process has used so far, from /proc (utime and stime).
long cpu_ms_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    return 0;
  }
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  // Fields after the command name, which ends at the last ')': state is
  // field 3, utime 14 and stime 15.
  const char* rest = std::strrchr(text, ')');
  unsigned long utime = 0;
  unsigned long stime = 0;
  if (rest == nullptr ||
      std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<long>((utime + stime) * 1000UL / static_cast<unsigned long>(::sysconf(_SC_CLK_TCK)));
}

void print_flags(const char* when, int fd) {
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) != 0) {
    std::printf("watch %s flags=none errno=%d\n", when, errno);
    return;
  }
  std::printf("watch %s flags=0x%x low_latency=%d\n", when, static_cast<unsigned>(info.flags),
              (info.flags & ASYNC_LOW_LATENCY) != 0 ? 1 : 0);
}

void print_modem(int fd) {
  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) != 0) {
    std::printf("watch during modem=none errno=%d\n", errno);
    return;
  }
  std::printf("watch during modem dtr=%d rts=%d\n", (lines & TIOCM_DTR) != 0 ? 1 : 0,
              (lines & TIOCM_RTS) != 0 ? 1 : 0);
}

// Runs argv with the given descriptors as its standard streams (-1: keep
// ours) and returns its output on a pipe when capture is asked for.
pid_t spawn(const std::vector<char*>& argv, int in, int out, int err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "watch cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  return pid;
}

std::string read_all(int fd) {
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// Runs argv with its output (and error text) caught, returning status and text.
int run_caught(const std::vector<char*>& argv, int in, std::string& text) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return -1;
  }
  const pid_t pid = spawn(argv, in, pipe_fds[1], pipe_fds[1]);
  ::close(pipe_fds[1]);
  text = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Control bytes as \xNN, so one report stays on one console line.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

void report_during(int fd, const std::vector<char*>& command, bool second) {
  print_flags("during", fd);
  print_modem(fd);
  std::string text;
  std::vector<char*> stty{const_cast<char*>("stty"), const_cast<char*>("-a"), nullptr};
  const int status = run_caught(stty, fd, text);
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      std::printf("watch during stty %s\n", line.c_str());
      line.clear();
    } else {
      line += c;
    }
  }
  std::printf("watch during stty-status=%d\n", status);
  if (second) {
    const int second_status = run_caught(command, -1, text);
    std::printf("watch second status=%d text=%s\n", second_status, escaped(text).c_str());
  }
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: port_watch DEVICE --at-tx N [--second] --out FILE --err FILE -- COMMAND...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  const char* device = argv[1];
  long at_tx = -1;
  bool second = false;
  const char* out_path = nullptr;
  const char* err_path = nullptr;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--second") {
      second = true;
    } else if (arg == "--at-tx" && i + 1 < argc) {
      at_tx = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (arg == "--err" && i + 1 < argc) {
      err_path = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc || at_tx < 0 || out_path == nullptr || err_path == nullptr) {
    return usage();
  }
  std::vector<char*> command(argv + i, argv + argc);
  command.push_back(nullptr);

  const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::printf("watch cannot open %s: %s\n", device, std::strerror(errno));
    return 1;
  }
  print_flags("before", fd);
  std::fflush(stdout);

  const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    std::printf("watch cannot create the output files: %s\n", std::strerror(errno));
    return 1;
  }
  const auto start = Clock::now();
  const pid_t child = spawn(command, -1, out, err);
  bool marked = false;
  Clock::time_point marked_at{};
  long cpu_at_mark = 0;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(child, &status, WNOHANG, &usage);
    if (done == child) {
      break;
    }
    if (!marked) {
      serial_icounter_struct count{};
      if (::ioctl(fd, TIOCGICOUNT, &count) == 0 && count.tx >= at_tx) {
        marked = true;
        marked_at = Clock::now();
        cpu_at_mark = cpu_ms_of(child);
        std::printf("watch during tx=%d after_ms=%ld\n", count.tx, ms_since(start));
        report_during(fd, command, second);
        std::printf("watch marked\n");
        std::fflush(stdout);
      }
    }
    ::poll(nullptr, 0, 10);
  }
  const long cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("watch status=%d elapsed_ms=%ld cpu_ms=%ld marked=%d after_mark_ms=%ld cpu_after_mark_ms=%ld\n", code,
              ms_since(start), cpu_ms, marked ? 1 : 0, marked ? ms_since(marked_at) : 0L,
              marked ? cpu_ms - cpu_at_mark : 0L);
  print_flags("after", fd);
  std::fflush(stdout);
  ::close(fd);
  return 0;
}
