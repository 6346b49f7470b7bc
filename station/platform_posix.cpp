// The station's system interface on Linux (and other POSIX systems, where
// sysfs is simply not found).

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "station/platform.h"

namespace stb::station {
namespace {

std::atomic<int>* interrupts = nullptr;

extern "C" void on_interrupt(int) {
  if (interrupts != nullptr) {
    interrupts->fetch_add(1);
  }
}

// Reads a one-line sysfs attribute into `out` without its line end.
template <std::size_t N>
bool read_attribute(const char* dir, const char* name, std::array<char, N>& out) {
  std::array<char, PATH_MAX + 64> path{};
  std::snprintf(path.data(), path.size(), "%s/%s", dir, name);
  const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const ssize_t n = ::read(fd, out.data(), out.size() - 1);
  ::close(fd);
  if (n <= 0) {
    return false;
  }
  std::size_t len = static_cast<std::size_t>(n);
  while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r')) {
    --len;
  }
  out[len] = '\0';
  return len > 0;
}

}  // namespace

std::string_view host_name(std::array<char, 256>& text) {
  if (::gethostname(text.data(), text.size() - 1) != 0) {
    return {};
  }
  text.back() = '\0';
  return text.data();
}

void catch_interrupts(std::atomic<int>& count) {
  interrupts = &count;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: nothing needs it, the reads wait in poll() and retry.
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // A closed pipe on the event lines must not end the downloads.
  ::signal(SIGPIPE, SIG_IGN);
}

bool live_terminal() {
  if (::isatty(STDOUT_FILENO) == 0) {
    return false;
  }
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string_view reason(const OsError& error, std::array<char, 256>& text) {
  if (!error.failed()) {
    return {};
  }
  // The lock is this system's own convention between downloaders; say what
  // it means rather than what flock says.
  if (std::strcmp(error.call, "flock") == 0 && error.code == EWOULDBLOCK) {
    return "held by another program";
  }
  // The GNU strerror_r: thread-safe, returns the text it chose.
  const char* said = ::strerror_r(error.code, text.data(), text.size());
  return said;
}

bool is_missing(const OsError& error) {
  return error.failed() && (error.code == ENOENT || error.code == ENODEV || error.code == ENXIO);
}

Adapter adapter_of(const char* port) {
  Adapter adapter;
  std::array<char, PATH_MAX> device{};
  if (::realpath(port, device.data()) == nullptr) {
    return adapter;
  }
  const char* base = std::strrchr(device.data(), '/');
  base = base == nullptr ? device.data() : base + 1;
  // A pty has no entry here; a USB adapter's tty leads up to its device.
  std::array<char, PATH_MAX + 64> link{};
  std::snprintf(link.data(), link.size(), "/sys/class/tty/%s/device", base);
  std::array<char, PATH_MAX> dir{};
  if (::realpath(link.data(), dir.data()) == nullptr) {
    return adapter;
  }
  // Walk up from the interface to the USB device, which has idVendor.
  for (;;) {
    if (read_attribute(dir.data(), "idVendor", adapter.vendor_id)) {
      read_attribute(dir.data(), "idProduct", adapter.product_id);
      read_attribute(dir.data(), "serial", adapter.serial);
      adapter.known = true;
      break;
    }
    char* slash = std::strrchr(dir.data(), '/');
    if (slash == nullptr || slash == dir.data()) {
      return adapter;
    }
    *slash = '\0';
  }
  // The stable name by USB socket, when udev made one.
  constexpr const char* by_path = "/dev/serial/by-path";
  if (DIR* d = ::opendir(by_path)) {
    while (const dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      std::array<char, PATH_MAX + 64> candidate{};
      std::snprintf(candidate.data(), candidate.size(), "%s/%s", by_path, entry->d_name);
      std::array<char, PATH_MAX> target{};
      if (::realpath(candidate.data(), target.data()) != nullptr && std::strcmp(target.data(), device.data()) == 0) {
        const std::size_t n = std::min(std::strlen(candidate.data()), adapter.path.size() - 1);
        std::memcpy(adapter.path.data(), candidate.data(), n);
        break;
      }
    }
    ::closedir(d);
  }
  return adapter;
}

std::atomic<int>* reopens = nullptr;

extern "C" void on_hangup(int) {
  if (reopens != nullptr) {
    reopens->fetch_add(1);
  }
}

void catch_reopen(std::atomic<int>& count) {
  reopens = &count;
  struct sigaction action {};
  action.sa_handler = on_hangup;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
}

bool write_console(bool error_stream, std::string_view text) {
  const int fd = error_stream ? STDERR_FILENO : STDOUT_FILENO;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

LogFile::~LogFile() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
}

OsError LogFile::open(const char* path) {
  // A file-size limit makes a write fail with EFBIG instead of ending the
  // process, so the record can still be saved elsewhere.
  ::signal(SIGXFSZ, SIG_IGN);
  // O_APPEND: several stations may append to files on one disk; each line
  // goes out in one write, which the system puts whole at the end.
  // Read as well where allowed: the end of the file is checked for a torn
  // line, and read back before a half-written line is taken off.
  int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    return {"open", errno};
  }
  handle_ = fd;
  return {};
}

namespace {

// The size of a regular file and its last `n` bytes; false for a file too
// short, one that is not a regular file (a pipe, a terminal) or one that
// cannot be read back.
bool read_tail(int fd, char* bytes, std::size_t n, off_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(n)) {
    return false;
  }
  size = st.st_size;
  return ::pread(fd, bytes, n, size - static_cast<off_t>(n)) == static_cast<ssize_t>(n);
}

// True when a regular file ends with `bytes`; its size in `size`.
bool ends_with(int fd, std::string_view bytes, off_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(bytes.size())) {
    return false;
  }
  size = st.st_size;
  std::array<char, 4096> chunk{};
  off_t at = size - static_cast<off_t>(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), chunk.size());
    if (::pread(fd, chunk.data(), n, at) != static_cast<ssize_t>(n) || std::memcmp(chunk.data(), bytes.data(), n) != 0) {
      return false;
    }
    bytes.remove_prefix(n);
    at += static_cast<off_t>(n);
  }
  return true;
}

}  // namespace

bool LogFile::torn() const {
  const int fd = static_cast<int>(handle_);
  char byte = 0;
  off_t size = 0;
  if (!read_tail(fd, &byte, 1, size) || size == 0 || byte == '\n') {
    return false;
  }
  // Another station may be appending a line this very moment: a line that
  // is still growing is not torn.
  ::usleep(100'000);
  off_t later = 0;
  return read_tail(fd, &byte, 1, later) && later == size && byte != '\n';
}

OsError LogFile::write(std::string_view line) {
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    const OsError error{"write", n < 0 ? errno : EIO};
    // Take the part that went out off the end again, if it is still the
    // end of the file (the system puts each write there in one piece).
    off_t size = 0;
    if (done > 0 && ends_with(fd, line.substr(0, done), size)) {
      (void)::ftruncate(fd, size - static_cast<off_t>(done));
    }
    return error;
  }
  return {};
}

OsError LogFile::sync() {
  if (::fsync(static_cast<int>(handle_)) == 0) {
    return {};
  }
  // A pipe or a terminal has nothing to flush to a disk.
  if (errno == EINVAL || errno == EROFS) {
    return {};
  }
  return {"fsync", errno};
}

}  // namespace stb::station
