// The station's record file under strain, end to end: a disk that fills, a
// file-size limit, a last line torn by a power cut, rotation by SIGHUP, two
// stations appending to one file, and a standard output nobody reads.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/box.h"
#include "sim/image_builder.h"
#include "tests/station/box_stream.h"
#include "tests/station/json.h"
#include "tests/support/fixture.h"
#include "tests/support/e2e.h"

extern char** environ;

namespace stb::station {
namespace {

using e2e::Process;
using e2e::RunResult;
using test::BoxStream;
using test::Json;
using namespace std::chrono_literals;

// The lines of a file, and whether its last one has its line end.
struct Lines {
  std::vector<std::string> lines;
  bool ends_whole = true;  // empty, or the last byte is a line end
};

Lines lines_of(const std::string& path) {
  Lines l;
  const std::string text = e2e::read_text(path);
  l.ends_whole = text.empty() || text.back() == '\n';
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    l.lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return l;
}

// Every line a record; a line that is not one fails the test.
std::vector<Json> records_of(const std::vector<std::string>& lines) {
  std::vector<Json> all;
  for (const std::string& line : lines) {
    const auto json = test::parse_json(line);
    if (!json) {
      ADD_FAILURE() << "not a whole record: " << line;
      continue;
    }
    all.push_back(*json);
  }
  return all;
}

// The lines of standard error that are records.
std::vector<Json> records_in(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (!line.empty() && line.front() == '{') {
      lines.push_back(line);
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return records_of(lines);
}

// Each port's boxes, wherever their records are, are 1, 2, 3... once each.
void expect_boxes_in_order(const std::vector<Json>& records) {
  std::map<std::string, std::vector<int>> by_port;
  for (const Json& r : records) {
    by_port[r["station"].text + " " + r["port"].text].push_back(static_cast<int>(r["box"].number));
  }
  for (const auto& [port, boxes] : by_port) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      ASSERT_EQ(boxes[i], static_cast<int>(i) + 1) << port;
    }
  }
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// "summary: 3 passed, 1 failed": the downloads in all.
int downloads_in_summary(const std::string& out) {
  const std::size_t at = out.find("summary: ");
  int passed = -1;
  int failed = -1;
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "summary: %d passed, %d failed", &passed, &failed) != 2) {
    return -1;
  }
  return passed + failed;
}

bool wait_for_lines(const std::string& path, std::size_t n) {
  for (int i = 0; i < 3000; ++i) {
    if (lines_of(path).lines.size() >= n) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class StationLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dir_.path(), "");
    fw_ = dir_.write("fw.dnl", e2e::as_text(sim::image_bytes(e2e::three_records())));
  }
  void TearDown() override {
    streams_.clear();
    if (!mounted_.empty()) {
      ::umount2(mounted_.c_str(), MNT_DETACH);
    }
  }

  std::string path(const std::string& name) const { return dir_.at(name); }

  // `n` ports with boxes that keep coming.
  std::vector<std::string> ports(int n) {
    std::vector<std::string> names;
    for (auto& s : test::box_streams(n)) {
      EXPECT_NE(s->path(), "") << s->error();
      names.push_back(s->path());
      streams_.push_back(std::move(s));
    }
    return names;
  }

  std::vector<std::string> station(std::vector<std::string> args, const std::vector<std::string>& port_names) {
    args.insert(args.begin(), STBSTATION_PATH);
    args.push_back(fw_);
    args.insert(args.end(), port_names.begin(), port_names.end());
    return args;
  }

  // A RAM file system of `bytes` at `name`; empty with the reason in `why`
  // where this user may not mount one.
  std::string small_file_system(const std::string& name, std::size_t bytes, std::string& why) {
    const std::string at = path(name);
    std::filesystem::create_directory(at);
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
      why = std::string("mounting a small file system needs root (mount: ") + std::strerror(errno) + ")";
      return {};
    }
    mounted_ = at;
    return at;
  }

  // The run of a station whose log fills up: it starts no new download,
  // lets the running ones end, puts every record that did not fit on
  // standard error and says why; the file holds whole lines only.
  void expect_stopped_by_full_log(const RunResult& result, const std::string& log, int asked,
                                  const std::string& why) {
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const Lines in_file = lines_of(log);
    EXPECT_TRUE(in_file.ends_whole) << "half a line in the file: " << e2e::read_text(log);
    const std::vector<Json> written = records_of(in_file.lines);
    const std::vector<Json> unwritten = records_in(result.err);
    EXPECT_GE(written.size(), 1u);
    EXPECT_GE(unwritten.size(), 1u) << result.err;
    const int downloads = downloads_in_summary(result.out);
    EXPECT_EQ(static_cast<int>(written.size() + unwritten.size()), downloads) << "every record somewhere";
    EXPECT_LT(downloads, asked) << "no new downloads once the log failed";
    std::vector<Json> all = written;
    all.insert(all.end(), unwritten.begin(), unwritten.end());
    for (const Json& r : all) {
      EXPECT_NE(r["outcome"].text, "interrupted") << "the running downloads end as they would";
    }
    expect_boxes_in_order(all);
    EXPECT_EQ(count_of(result.out, "station: the log " + log + " cannot be written (write: " + why + ")"), 1u)
        << result.out;
    EXPECT_NE(result.out.find("  log " + log + ": cannot be written (write: " + why + "); " +
                              std::to_string(unwritten.size()) +
                              (unwritten.size() == 1 ? " record is" : " records are") + " on standard error\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("stbstation: the log could not be written (write: " + why + ")\n"), std::string::npos)
        << result.err;
  }

  harness::TempDir dir_{"stb-journal"};
  std::string fw_;
  std::string mounted_;
  std::vector<std::unique_ptr<BoxStream>> streams_;
};

TEST_F(StationLog, SmallFileSystemFillsUp) {
  std::string why;
  const std::string fs = small_file_system("fs", 64 * 1024, why);
  if (fs.empty()) {
    GTEST_SKIP() << why;
  }
  // All but one page taken: a few records fit, then one fits only in part.
  ASSERT_TRUE(sim::write_file(fs + "/filler", sim::Bytes(60 * 1024, 0)));
  const std::string log = fs + "/boxes.jsonl";
  const RunResult result =
      harness::run(station({"--continuous", "--count", "60", "--log", log, "--station", "bench-1"}, ports(3)));
  expect_stopped_by_full_log(result, log, 60, "No space left on device");
}

TEST_F(StationLog, FileSizeLimit) {
  const std::string log = path("boxes.jsonl");
  // Four kilobytes: a few records, then one that fits only in part; the
  // signal the limit raises is not the station's end.
  std::vector<std::string> argv = station({"--continuous", "--count", "60", "--log", log}, ports(3));
  argv.insert(argv.begin(), {"prlimit", "--fsize=4096", "--"});
  const RunResult result = harness::run(argv);
  expect_stopped_by_full_log(result, log, 60, "File too large");
}

// On a terminal the live view says it under the rows.
TEST_F(StationLog, FullLogShownInTheLiveView) {
  const std::string log = path("boxes.jsonl");
  std::string command = "TERM=xterm prlimit --fsize=4096 --";
  for (const std::string& word : station({"--continuous", "--count", "60", "--log", log}, ports(2))) {
    command += " " + word;
  }
  const RunResult result = harness::run(harness::shell("script -qefc '" + command + "' /dev/null"));
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.out.find("log: cannot be written (write: File too large): no new downloads, "), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("download starts"), std::string::npos) << "no event lines on a terminal";
}

// A power cut in the middle of a write left the last line torn: the station
// ends it, says so once, and its own record stands on a line of its own.
TEST_F(StationLog, TornLastLine) {
  const std::string before = R"({"station":"old","box":1})" "\n";
  struct Case {
    const char* name;
    std::string file;  // as found
    bool torn;
  };
  const Case cases[] = {
      {"torn in a key", before + R"({"station":"old","po)", true},
       {"torn in a string", before + R"({"station":"old","port":"/dev/tty)", true},
       {"torn after a backslash", before + R"({"station":"old","message":"a \)", true},
       {"zero bytes", "", false},
       {"whole but for its line end", before + R"({"station":"old","box":2})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_.write(std::string(c.name) + ".jsonl", c.file);
    sim::Box box;
    ASSERT_TRUE(box.open_pty()) << box.error();
    box.start();
    const RunResult result = harness::run(station({"--log", log}, {box.path()}));
    box.stop();
    box.wait();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string text = e2e::read_text(log);
    ASSERT_GT(text.size(), c.file.size());
    EXPECT_EQ(text.substr(0, c.file.size()), c.file) << "what was there stays as it was";
    const std::string added = text.substr(c.file.size());
    EXPECT_EQ(added.front() == '\n', c.torn) << "the torn line ended, nothing glued to it";
    const Lines l = lines_of(log);
    EXPECT_TRUE(l.ends_whole);
    // The new record is whole and on a line of its own.
    const auto last = test::parse_json(l.lines.back());
    ASSERT_TRUE(last) << l.lines.back();
    EXPECT_EQ((*last)["port"].text, box.path());
    EXPECT_EQ(count_of(result.err, "was torn"), c.torn ? 1u : 0u) << result.err;
    // A reader that takes line by line what is whole (as `jq -R 'fromjson?'`
    // does) reads every record.
    const std::size_t whole = c.file.empty() ? 1 : std::string(c.name).find("whole") == 0 ? 3 : 2;
    const RunResult python = harness::run(
        {"python3", "-c",
         "import json, sys\n"
         "n = 0\n"
         "for line in open(sys.argv[1], encoding='utf-8'):\n"
         "    try:\n"
         "        json.loads(line); n += 1\n"
         "    except ValueError:\n"
         "        pass\n"
         "print(n)\n",
         log});
    EXPECT_EQ(python.out, std::to_string(whole) + "\n") << python.err;
  }
}

// logrotate renames the file and sends SIGHUP: the records go on in a new
// file under the old name, each whole in one file or the other.
TEST_F(StationLog, SighupReopensTheLog) {
  const std::string log = path("boxes.jsonl");
  Process p;
  ASSERT_TRUE(p.start(station({"--continuous", "--count", "30", "--log", log}, ports(3))));
  for (const std::string& rotated : {log + ".1", log + ".2"}) {
    ASSERT_TRUE(wait_for_lines(log, 3));
    std::filesystem::rename(log, rotated);
    p.send_signal(SIGHUP);
  }
  const RunResult result = p.finish();
  EXPECT_TRUE(result.exited()) << result.out << result.err;
  EXPECT_EQ(count_of(result.out, "station: log reopened: " + log + "\n"), 2u) << result.out;
  std::vector<Json> all;
  for (const std::string& file : {log + ".1", log + ".2", log}) {
    const Lines l = lines_of(file);
    EXPECT_TRUE(l.ends_whole) << file;
    EXPECT_FALSE(l.lines.empty()) << file;
    const std::vector<Json> records = records_of(l.lines);
    all.insert(all.end(), records.begin(), records.end());
  }
  EXPECT_EQ(all.size(), 30u);
  expect_boxes_in_order(all);
}

// True while the process runs (a zombie has ended).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// The parent of a process.
int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t paren = line.rfind(')');
  int parent = -1;
  char state = 0;
  if (paren != std::string::npos) {
    std::istringstream(line.substr(paren + 1)) >> state >> parent;
  }
  return parent;
}

// The SIGHUP of a terminal that hangs up under the live view is no log
// rotation: the station ends as after a Ctrl-C, not run on unseen.
TEST_F(StationLog, TerminalHangUpEndsTheStation) {
  const std::string log = path("boxes.jsonl");
  const std::string pid_file = path("pid");
  std::string command = "echo $$ > " + pid_file + "; TERM=xterm exec";
  for (const std::string& word : station({"--continuous", "--log", log}, ports(2))) {
    command += " " + word;
  }
  Process terminal;
  ASSERT_TRUE(terminal.start(harness::shell("script -qefc '" + command + "' /dev/null")));
  ASSERT_TRUE(wait_for_lines(log, 2));
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // The terminal goes at once (script(1) on SIGTERM would pass it on to
  // the station): its end of the pty closes, and the station's hangs up.
  ASSERT_EQ(::kill(parent_of(pid), SIGKILL), 0);
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !running(pid);
    std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(ended) << "the station ran on after its terminal hung up";
  const Lines l = lines_of(log);
  EXPECT_TRUE(l.ends_whole);
  expect_boxes_in_order(records_of(l.lines));
}

// Two stations append to one file: each record goes out in one write at the
// end of the file, so none is cut into or glued to another.
TEST_F(StationLog, TwoStationsAppendToOneFile) {
  const std::string log = path("boxes.jsonl");
  Process a;
  Process b;
  ASSERT_TRUE(a.start(station({"--continuous", "--count", "500", "--log", log, "--station", "a"}, ports(10))));
  ASSERT_TRUE(b.start(station({"--continuous", "--count", "500", "--log", log, "--station", "b"}, ports(10))));
  const RunResult ra = a.finish();
  const RunResult rb = b.finish();
  // Whatever the downloads' outcomes (a busy machine may fail one), each
  // is one record.
  EXPECT_TRUE(ra.exited() && ra.err.empty()) << ra.err;
  EXPECT_TRUE(rb.exited() && rb.err.empty()) << rb.err;
  const Lines l = lines_of(log);
  EXPECT_TRUE(l.ends_whole);
  const std::vector<Json> all = records_of(l.lines);
  ASSERT_EQ(all.size(), 1000u);
  std::map<std::string, int> by_station;
  for (const Json& r : all) {
    ++by_station[r["station"].text];
  }
  EXPECT_EQ(by_station, (std::map<std::string, int>{{"a", 500}, {"b", 500}}));
  expect_boxes_in_order(all);
}

// Standard output a pipe that nobody reads: the event lines that do not fit
// are dropped and counted, and every port goes on to the last box.
TEST_F(StationLog, StandardOutputNobodyReads) {
  const std::string log = path("boxes.jsonl");
  const std::string err_file = path("stderr");
  std::vector<std::string> argv = station({"--continuous", "--count", "800", "--log", log}, ports(16));
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The smallest pipe there is: it is full after a page of event lines.
  (void)::fcntl(out[1], F_SETPIPE_SZ, 4096);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (std::string& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  int status = -1;
  for (int i = 0; i < 2400 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    FAIL() << "the station did not end within 4 minutes; " << lines_of(log).lines.size() << " records";
  }
  ::close(out[0]);
  EXPECT_LE(WEXITSTATUS(status), 1) << "ended by itself";
  const Lines l = lines_of(log);
  EXPECT_TRUE(l.ends_whole);
  EXPECT_EQ(records_of(l.lines).size(), 800u);
  const std::string err = e2e::read_text(err_file);
  unsigned long lost = 0;
  const std::size_t at = err.find("stbstation: ");
  ASSERT_NE(at, std::string::npos) << err;
  std::string number;
  for (std::size_t i = at + 12; i < err.size() && (std::isdigit(static_cast<unsigned char>(err[i])) || err[i] == ','); ++i) {
    if (err[i] != ',') {
      number += err[i];
    }
  }
  lost = std::stoul(number.empty() ? "0" : number);
  EXPECT_NE(err.find(" event lines could not be written\n"), std::string::npos) << err;
  EXPECT_GT(lost, 0u) << err;
  EXPECT_LT(lost, 1600u) << "two lines a download; some went out";
}

}  // namespace
}  // namespace stb::station
