#include "bench/line_loop.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "harness/clock.h"
#include "harness/pty.h"

namespace stb::bench {
namespace {

constexpr std::uint64_t stop_mark = ~std::uint64_t{0};  // the stop event's tag among the lines

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int wait_for(int epoll, epoll_event* events, int size, std::int64_t wait_ns) {
  if (wait_ns < 0) {
    return ::epoll_wait(epoll, events, size, -1);
  }
  const timespec t{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
  const int n = ::epoll_pwait2(epoll, events, size, &t, nullptr);
  if (n < 0 && errno == ENOSYS) {
    // A kernel before 5.11: whole milliseconds, rounded up.
    return ::epoll_wait(epoll, events, size, static_cast<int>((wait_ns + 999'999) / 1'000'000));
  }
  return n;
}

}  // namespace

struct LineLoop::Line {
  Line(const LoopConfig& c, const HostScript& script)
      : up(c.baud, c.latency_ns, c.stepped), down(c.baud, c.latency_ns, false), box(script) {}
  ~Line() {
    for (int fd : {held_slave, master}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  std::uint64_t index = 0;
  int master = -1;
  int held_slave = -1;
  std::string path;
  PacedQueue up;    // from the host to the box
  PacedQueue down;  // from the box to the host
  ScriptedBox box;
  bool spoke = false;     // the opening word has been handed over
  bool try_read = false;  // the host may have written: read at the next slice
  std::int64_t next_slice = 0;
};

LineLoop::LineLoop(const LoopConfig& config, const HostScript& script) : config_(config), script_(&script) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = stop_mark;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_event_, &e) != 0) {
    ::close(stop_event_);
    stop_event_ = -1;  // add_line() then fails
  }
}

LineLoop::~LineLoop() {
  lines_.clear();
  for (int fd : {stop_event_, epoll_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool LineLoop::add_line() {
  if (epoll_ < 0 || stop_event_ < 0) {
    return false;
  }
  auto line = std::make_unique<Line>(config_, *script_);
  // Holding the slave keeps the master quiet (no hang-up) while the host
  // has not opened it yet, or has closed it.
  harness::PtyOptions options;
  options.nonblocking = true;
  options.slave = harness::Slave::held;
  harness::PtyEnds pty;
  std::string error;
  if (!harness::open_pty(options, pty, error)) {
    return false;
  }
  line->master = pty.master;
  line->held_slave = pty.held_slave;
  line->path = pty.path;
  epoll_event e{};
  e.events = EPOLLIN | EPOLLONESHOT;
  line->index = lines_.size();
  e.data.u64 = line->index;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, line->master, &e) != 0) {
    return false;
  }
  lines_.push_back(std::move(line));
  return true;
}

const std::string& LineLoop::path(std::size_t i) const { return lines_[i]->path; }

const ScriptedBox& LineLoop::box(std::size_t i) const { return lines_[i]->box; }

void LineLoop::stop() {
  const std::uint64_t one = 1;
  (void)!::write(stop_event_, &one, sizeof one);
}

bool LineLoop::arm(Line& line) const {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLONESHOT;
  e.data.u64 = line.index;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, line.master, &e) == 0;
}

std::int64_t LineLoop::next_slice_after(std::int64_t now) const {
  if (config_.tick_ns <= 0) {
    return now;
  }
  // One grid for all lines, so that their slices fall in the same wake-up.
  return origin_ + ((now - origin_) / config_.tick_ns + 1) * config_.tick_ns;
}

bool LineLoop::service(Line& l, std::int64_t now) {
  // Without time slices the bytes pass at once: a few rounds of take,
  // deliver, answer, before the other lines get their turn.
  const int rounds = config_.tick_ns > 0 ? 1 : 8;
  for (int round = 0; round < rounds; ++round) {
    if (!l.spoke && now >= speak_at_ns_) {
      l.down.take(bytes_of(opening_word), speak_at_ns_);
      l.spoke = true;
    }
    // What has reached the box; its answers set off at the moment the
    // last byte of their block arrived.
    for (auto due = l.up.due(now); !due.empty(); due = l.up.due(now)) {
      std::string_view answer;
      const std::size_t n = l.box.receive(due, answer);
      const std::int64_t at = l.up.due_time(n - 1);
      l.up.pop(n);
      counts_.to_box += n;
      if (!answer.empty()) {
        l.down.take(bytes_of(answer), at);
      }
    }
    // What has reached the host.
    for (auto due = l.down.due(now); !due.empty(); due = l.down.due(now)) {
      const ssize_t n = ::write(l.master, due.data(), due.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN) {
          break;  // the host's input is full: the rest at the next slice
        }
        return false;
      }
      ++counts_.writes;
      counts_.to_host += static_cast<std::uint64_t>(n);
      l.down.pop(static_cast<std::size_t>(n));
    }
    // What the host has written, once a slice, as much as the line has room for.
    const std::size_t room = l.up.may_take();
    if (!l.try_read || now < read_at(l, now) || room == 0) {
      return true;
    }
    const ssize_t got = ::read(l.master, chunk_.data(), room);
    if (got < 0 && errno == EAGAIN) {
      l.try_read = false;  // the host is quiet: epoll tells when it writes
      return arm(l);
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      if (got == 0) {
        errno = EIO;  // cannot happen while the slave is held
      }
      return false;
    }
    ++counts_.reads;
    l.up.take(std::span(chunk_).first(static_cast<std::size_t>(got)), now);
    l.next_slice = next_slice_after(now);
  }
  return true;
}

std::int64_t LineLoop::read_at(const Line& l, std::int64_t now) {
  // Once a slice; sooner when the line would otherwise run dry before the
  // next one, as a UART takes the next byte the moment it has sent the last.
  return std::max(l.up.room_at(now), std::min(l.next_slice, l.up.line_free_ns()));
}

std::int64_t LineLoop::wake_for(const Line& l, std::int64_t now) const {
  std::int64_t wake = l.spoke ? PacedQueue::never : speak_at_ns_;
  if (l.try_read) {
    wake = std::min(wake, read_at(l, now));
  }
  // The moment the box has its block whole, so that its answer is on time.
  const std::size_t left = l.box.left_in_block();
  if (left > 0 && l.up.size() >= left) {
    wake = std::min(wake, l.up.due_time(left - 1));
  }
  // An answer goes to the host in slices, its last byte at its own time;
  // while the host's input is full (due bytes left over), at the next slice.
  if (l.down.size() > 0) {
    const std::int64_t last = l.down.due_time(l.down.size() - 1);
    const std::int64_t slice = std::max(next_slice_after(now), l.down.next_due());
    wake = std::min(wake, last > now ? std::min(last, slice) : next_slice_after(now));
  }
  return wake;
}

bool LineLoop::run() {
  // Wake-ups are due to the microsecond: the default timer slack (50 us)
  // would delay every turnaround by about half a byte time.
  (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);  // best effort: only precision suffers
  origin_ = harness::now_ns();
  std::array<epoll_event, 64> events{};
  bool ok = true;
  for (bool stopping = false; ok && !stopping;) {
    const std::int64_t now = harness::now_ns();
    std::int64_t wake = PacedQueue::never;
    for (auto& line : lines_) {
      if (!service(*line, now)) {
        ok = false;
        break;
      }
      wake = std::min(wake, wake_for(*line, now));
    }
    const std::int64_t wait = wake == PacedQueue::never ? -1 : std::max<std::int64_t>(0, wake - harness::now_ns());
    const int n = ok ? wait_for(epoll_, events.data(), static_cast<int>(events.size()), wait) : 0;
    if (n < 0 && errno != EINTR) {
      ok = false;
    }
    ++counts_.wakeups;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
      if (tag == stop_mark) {
        stopping = true;
      } else if (tag < lines_.size()) {
        lines_[tag]->try_read = true;
      }
    }
  }
  ::getrusage(RUSAGE_THREAD, &usage_);
  return ok;
}

}  // namespace stb::bench
