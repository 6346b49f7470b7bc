// The download allocates nothing once the program runs. This binary replaces
// the C library's allocator with one that counts the calls made by the test's
// own thread while a run is under way (operator new ends up in malloc too),
// then runs whole downloads, good and failing: in-process over the phases,
// and through the real driver with its serial port, image file and console
// against a box on a pseudo-terminal.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/console.h"
#include "app/driver.h"
#include "tests/support/healthy_box.h"
#include "tests/support/fakes.h"
#include "harness/process.h"
#include "sim/box.h"

// glibc's own entry points, which the replacements below pass on to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void count() {
  if (counting) {
    ++allocations;
  }
}

// Counts what the calling thread allocates between its construction and
// `taken()`.
class AllocationCount {
 public:
  AllocationCount() {
    allocations = 0;
    counting = true;
  }
  ~AllocationCount() { counting = false; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  std::size_t taken() {
    counting = false;
    return allocations;
  }
};

}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept {
  count();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* block, std::size_t size) noexcept {
  count();
  return __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  count();
  *block = __libc_memalign(alignment, size);
  return *block == nullptr ? ENOMEM : 0;
}
void free(void* block) noexcept { __libc_free(block); }
}

namespace stb {
namespace {

using testing::file_header;
using testing::record;

// A console that keeps only the end of what it was given, in place.
class QuietConsole final : public protocol::Console {
 public:
  std::array<char, 64> last{};
  std::size_t texts = 0;
  void out(std::string_view t) override { keep(t); }
  void err(std::string_view t) override { keep(t); }

 private:
  void keep(std::string_view t) {
    ++texts;
    last.fill('\0');
    std::copy_n(t.begin(), std::min(t.size(), last.size() - 1), last.begin());
  }
};

// A box that never answers.
class SilentBox final : public link::Port {
 public:
  link::ReadResult read(std::span<std::uint8_t>) override { return {true, 0, false}; }
  void write(std::span<const std::uint8_t>) override {}
};

TEST(NoAllocation, CountingSeesAnAllocation) {
  AllocationCount c;
  auto* p = new std::string(100, 'x');  // proves the counter is wired up
  const std::size_t n = c.taken();
  delete p;
  EXPECT_GE(n, 1U);
}

TEST(NoAllocation, PhasesGoodAndFailing) {
  const std::string good = file_header(3) + record(0, 5) + record(1, 0) + record(2, 40000);
  const std::string cut = good.substr(0, good.size() - 7);
  struct Case {
    const char* name;
    const std::string& image;
    bool silent;
    bool downloaded;
  };
  const Case cases[] = {
      {"complete download", good, false, true},
      {"image cut short", cut, false, false},
      {"silent box", good, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image::MemorySource source(testing::as_bytes(c.image));
    reliability::HealthyBox healthy;
    SilentBox silent;
    link::Port& port = c.silent ? static_cast<link::Port&>(silent) : healthy;
    QuietConsole console;
    static protocol::RunState state;
    state = {};
    protocol::Session session{port, source, console, state};

    AllocationCount allocations;
    const bool downloaded = protocol::download(session);
    EXPECT_EQ(allocations.taken(), 0U);
    EXPECT_EQ(downloaded, c.downloaded);
    EXPECT_GT(console.texts, 0U);
  }
}

// The box runs on a thread of its own, whose allocations are not counted.
TEST(NoAllocation, WholeDriverOnASerialPort) {
  const std::size_t sizes[] = {100, 3000};
  const sim::Image image = sim::numbered_image(2, sizes);
  const harness::TempDir dir("stb-noalloc");
  const sim::Bytes bytes = sim::image_bytes(image);
  const std::string image_path = dir.write("image.dnl", {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  ASSERT_NE(image_path, "");

  sim::Box box;
  ASSERT_TRUE(box.open_pty()) << box.error();
  // The console's output goes to a file while the driver runs.
  std::fflush(stdout);
  const int saved_out = ::dup(1);
  const std::string out_path = dir.at("out");
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out_fd, 0);
  ::dup2(out_fd, 1);
  app::StdioConsole console;
  box.start();

  const char* arguments[] = {image_path.c_str(), box.path().c_str()};
  int status = -1;
  std::size_t taken = 0;
  {
    AllocationCount allocations;
    status = app::run_download(arguments, console);
    taken = allocations.taken();
  }
  std::fflush(stdout);
  ::dup2(saved_out, 1);
  ::close(saved_out);
  ::close(out_fd);
  const sim::Transcript t = box.wait();

  EXPECT_EQ(taken, 0U);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(harness::read_text(out_path).ends_with(protocol::success_line)) << harness::read_text(out_path);
  EXPECT_EQ(t.outcome, sim::Outcome::completed) << sim::name(t.outcome);
  EXPECT_TRUE(t.problems.empty()) << t.problems.front();
  EXPECT_EQ(t.bytes().size(), 5 + 14 + 5 + 2 * (14 + 5 + 5) + 116 + 3016 + 5);
}

}  // namespace
}  // namespace stb
