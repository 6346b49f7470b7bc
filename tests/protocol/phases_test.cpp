// The phases of a download against a scripted port: what goes on the wire,
// what the console shows, and how each exchange ends.

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace stb {
namespace {

using testing::file_header;
using testing::record;
using Strings = std::vector<std::string>;

// The five-byte words exchanged with the box. Replies are scripted from these, and host writes are
// compared with them as strings.
const std::string ack = "2ACK3", nxt = "2NXT3", qxi = "2QXI3", err = "2ERR3", dis = "2DIS3";

// Writes down every event of a download as a short word.
struct EventLog final : protocol::Observer {
  // Events in order of arrival; begins adds an index only for data and descriptor, so the records
  // of a run can be told apart.
  std::vector<std::string> events;
  // Sum of every count passed to sent. The events test compares it with the total size of the
  // writes the fake port recorded.
  std::size_t bytes = 0;
  static std::string of(protocol::Exchange e) { return std::string(protocol::name(e)); }
  void begins(protocol::Exchange e, std::uint32_t index) override {
    events.push_back(of(e) + (e == protocol::Exchange::data || e == protocol::Exchange::descriptor
                                  ? " " + std::to_string(index)
                                  : ""));
  }
  void answered() override { events.emplace_back("answered"); }
  void attempt_failed(protocol::Exchange e) override { events.push_back("failed " + of(e)); }
  void confirmed(protocol::Exchange e) override { events.push_back("confirmed " + of(e)); }
  void sent(protocol::Exchange, std::size_t n) override { bytes += n; }
  void reported(protocol::Report r) override {
    // Indexed by the Report value, so this list must follow the order of that enum.
    static constexpr const char* names[] = {"downloaded", "burnt", "verified"};
    events.push_back(names[static_cast<int>(r)]);
  }
  // Failures are logged by number. The expected strings build theirs with the same cast, and a
  // clean run logs stopped 0.
  void stopped(protocol::Failure f) override { events.push_back("stopped " + std::to_string(static_cast<int>(f))); }
};

struct Rig {
  testing::FakePort port;
  testing::FakeConsole console;
  protocol::RunState state{};
  EventLog observer;
  // file is declared before image, so it is already set when the source is built from its bytes;
  // reordering the two would build the source from an empty string.
  std::string file;
  image::MemorySource image{{}};

  explicit Rig(std::string image_file) : file(std::move(image_file)), image(testing::as_bytes(file)) {}
  // Each call makes a new session over the same port, image, console, state and observer, so
  // results are read from the rig after the call.
  protocol::Session session() { return {port, image, console, state, observer}; }
};

std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

Strings join(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Phase 1 ---------------------------------------------------------------

TEST(Handshake, RepliesMessagesAndOutcome) {
  // A silent box gives nothing to show, so each of the eight attempts prints an empty 1-2 error
  // with its retry number, 0 to 7.
  std::string eight_silent;
  for (int i = 0; i < 8; ++i) {
    eight_silent += "\n 1-2) error = \n 1-6) retry = " + std::to_string(i) + "\n";
  }
  struct Case {
    const char* name;
    Strings replies;
    Strings writes;
    std::string out;
    bool connected;
  };
  // In the mixture case, the two new bytes 2N overwrite the front of the earlier 2QXI3 and the
  // tail XI3 stays, so 2NXI3 is shown. A second 2QXI3 where 2NXT3 was due is answered with 2ERR3
  // and no message, and the next 2QXI3 starts over.
  const Case cases[] = {
      {"good", {qxi, nxt}, {ack}, "", true},
      {"wrong word, then right", {ack, qxi, nxt}, {err, ack}, "\n 1-1) error = 2ACK3\n 1-6) retry = 0\n", true},
      {"opening word twice", {qxi, qxi, qxi, nxt}, {ack, err, ack}, "", true},
      {"short read leaves a mixture", {qxi, "2N"}, {ack}, "\n 1-5) error = 2NXI3", false},
      {"control bytes shown escaped", {"\x1b[2J\x07", qxi, nxt}, {err, ack},
       "\n 1-1) error = \\x1b[2J\\x07\n 1-6) retry = 0\n", true},
      {"silent box", {}, {}, eight_silent, false},
      {"eighth attempt still counts", join(Strings(7, err), {qxi, nxt}), join(Strings(7, err), {ack}),
       [] {
         std::string s;
         for (int i = 0; i < 7; ++i) s += "\n 1-1) error = 2ERR3\n 1-6) retry = " + std::to_string(i) + "\n";
         return s;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig run("");
    run.port.replies.assign(c.replies.begin(), c.replies.end());
    auto s = run.session();
    EXPECT_EQ(protocol::connect(s), c.connected);
    EXPECT_EQ(run.state.failure, c.connected ? protocol::Failure::none : protocol::Failure::connection);
    EXPECT_EQ(run.port.writes, c.writes);
    // When the connection fails, only the start of the output is fixed, and the error text carries
    // the failure message exactly as the program prints it.
    if (c.connected) {
      EXPECT_EQ(run.console.out_text, c.out);
      EXPECT_EQ(run.console.err_text, "");
    } else {
      EXPECT_TRUE(run.console.out_text.starts_with(c.out)) << run.console.out_text;
      EXPECT_EQ(run.console.err_text, "\n\tThe connetion failed.\n");
    }
  }
}

TEST(Handshake, GivesUpAfterEightAttempts) {
  Rig run("");
  // Nine errors are queued, but exactly eight reads and eight 2ERR3 answers must happen, so the
  // ninth reply is never consumed.
  run.port.replies.assign(9, err);
  auto s = run.session();
  EXPECT_FALSE(protocol::connect(s));
  EXPECT_EQ(run.port.reads, 8);
  EXPECT_EQ(run.port.writes, Strings(8, err));
}

// ---- A whole download ----------------------------------------------------------

// The host's writes for one record: descriptor, answer, the whole record in
// one write, answer.
Strings record_writes(const std::string& rec) {
  // The descriptor is built the same way the download builds it, from the first packet.size()
  // bytes of the record.
  image::PacketHeader packet{};
  std::copy_n(rec.begin(), packet.size(), packet.begin());
  protocol::DataHeader header{};
  protocol::build_data_header(packet, header);
  return {testing::bytes(header), nxt, rec, nxt};
}

// A box that accepts everything: the opening pair, the header's ack, two acks per record
// (descriptor, then data), the disconnect's ack, and the three completion reports.
Strings healthy_box(int records) {
  Strings r{qxi, nxt, ack};
  for (int i = 0; i < records; ++i) {
    r.insert(r.end(), {ack, ack});
  }
  r.insert(r.end(), {ack, "2DLD3", "2DBD3", "2DVD3"});
  return r;
}

TEST(Download, ThreeRecordsOnTheWireAndOnTheConsole) {
  const std::string r0 = record(0, 5), r1 = record(1, 0), r2 = record(2, 300);
  Rig run(file_header(3) + r0 + r1 + r2);
  const Strings box = healthy_box(3);
  run.port.replies.assign(box.begin(), box.end());
  auto s = run.session();
  ASSERT_TRUE(protocol::download(s));
  EXPECT_EQ(run.state.failure, protocol::Failure::none);

  // After the handshake's ack, the host writes the 14 header bytes and then 2NXT3 once the header
  // is acknowledged.
  Strings expected{ack, run.file.substr(0, 14), nxt};
  for (const auto* r : {&r0, &r1, &r2}) {
    const Strings w = record_writes(*r);
    expected.insert(expected.end(), w.begin(), w.end());
  }
  expected.push_back(dis);
  EXPECT_EQ(run.port.writes, expected);
  EXPECT_EQ(run.port.writes[5], r0);  // one write, however long the record
  // Record numbers 0, 1 and 2 of three give 33, 66 and 100 percent, each starting with a carriage
  // return so it overwrites the previous figure.
  EXPECT_EQ(run.console.out_text,
            "\r\t Program Downloading  33% ... \r\t Program Downloading  66% ... "
            "\r\t Program Downloading 100% ... done\n\t Flash Burning ... done"
            "\n\t Program Verifying ... done");
  EXPECT_EQ(run.console.err_text, "");
}

TEST(Download, HeaderOnlyImageDisconnectsAtOnce) {
  Rig run(file_header(0));
  const Strings box = healthy_box(0);
  run.port.replies.assign(box.begin(), box.end());
  auto s = run.session();
  ASSERT_TRUE(protocol::download(s));
  // With no records, the whole file is the 14-byte header, so the disconnect follows right after
  // the header's 2NXT3.
  EXPECT_EQ(run.port.writes, (Strings{ack, run.file, nxt, dis}));
}

TEST(Download, RejectedRecordIsResentWholeFromTheBuffer) {
  const std::string r0 = record(0, 20);
  Rig run(file_header(1) + r0);
  // Replies, in order: handshake, header ack, descriptor ack, then 2NXT3 in place of the data ack,
  // so the record is refused once. After that come the resend's ack, the disconnect's ack and the
  // reports.
  run.port.replies.assign({qxi, nxt, ack, ack, nxt /* not an ack */, ack, ack, "2DLD3", "2DBD3", "2DVD3"});
  auto s = run.session();
  ASSERT_TRUE(protocol::download(s));
  const Strings w = record_writes(r0);  // descriptor, NXT, the record, NXT
  Strings expected{ack, run.file.substr(0, 14), nxt, w[0], w[1]};
  // The refused attempt gets no 2NXT3 after it; only the resend is answered, and the descriptor is
  // not sent again.
  expected.insert(expected.end(), w.begin() + 2, w.end() - 1);  // first attempt: no answer
  expected.insert(expected.end(), w.begin() + 2, w.end());
  expected.push_back(dis);
  EXPECT_EQ(run.port.writes, expected);
  EXPECT_EQ(std::count(run.console.out_text.begin(), run.console.out_text.end(), '\r'), 1);  // progress once
}

// ---- Each exchange exhausting its attempts ----------------------------------------

TEST(Download, EachPhaseGivingUp) {
  const std::string image = file_header(1) + record(0, 4);
  // Eight lines, each carrying its attempt index, 0 to 7, in the format given.
  auto numbered = [](const char* format) {
    std::string s;
    for (int i = 0; i < 8; ++i) {
      std::array<char, 64> line{};
      std::snprintf(line.data(), line.size(), format, i);
      s += line.data();
    }
    return s;
  };
  struct Case {
    const char* name;
    Strings replies;  // then silence
    std::string out_tail;
    std::string err;
    std::string repeated_write;  // sent by every one of the eight attempts
    protocol::Failure failure;
  };
  // Each case scripts the replies up to the exchange under test and leaves silence after, so that
  // exchange uses up all eight attempts. An empty repeated_write skips the count check.
  const Case cases[] = {
      {"header", {qxi, nxt}, repeat("\n 2-3) read ack error = 2NXT3", 8), "\n\tThe stb does not respond.\n",
       image.substr(0, 14), protocol::Failure::header},
      {"descriptor", {qxi, nxt, ack}, numbered("\n 3-3) DN_DATA_HEADER no data (%d)"),
       "\n\tThe stb don't respond.\n", "", protocol::Failure::descriptor},
      {"data", {qxi, nxt, ack, ack},
       "\r\t Program Downloading 100% ... " + repeat("\n 4-3) no ack (2ACK3)", 8),
       "\n\tConnection aborted due to communication problems.!\n", image.substr(14), protocol::Failure::data},
      // The same message as a record's, told apart by where it stopped.
      {"disconnect", {qxi, nxt, ack, ack, ack}, "\r\t Program Downloading 100% ... ",
       "\n\tConnection aborted due to communication problems.!\n", dis, protocol::Failure::disconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig run(image);
    run.port.replies.assign(c.replies.begin(), c.replies.end());
    auto s = run.session();
    EXPECT_FALSE(protocol::download(s));
    EXPECT_EQ(run.state.failure, c.failure);
    EXPECT_EQ(run.console.out_text, c.out_tail);
    EXPECT_EQ(run.console.err_text, c.err);
    if (!c.repeated_write.empty()) {
      EXPECT_EQ(std::count(run.port.writes.begin(), run.port.writes.end(), c.repeated_write), 8);
    }
  }
}

// ---- What a watcher is told ------------------------------------------------------

TEST(Download, EventsTellWhatHappened) {
  const std::string two = file_header(2) + record(0, 3) + record(1, 0);
  const std::string healthy_records =
      "header|confirmed header|descriptor 0|confirmed descriptor|data 0|confirmed data|"
      "descriptor 1|confirmed descriptor|data 1|confirmed data|disconnect|confirmed disconnect|";
  // Appends the separator after each copy, matching how the expected strings are built.
  auto repeat_event = [](const std::string& e, int n) { return repeat(e + "|", n); };
  using enum protocol::Failure;
  struct Case {
    const char* name;
    Strings replies;
    bool lost;
    std::string events;  // joined with '|'
  };
  const Case cases[] = {
      {"healthy", healthy_box(2), false,
       "connect|answered|confirmed connect|" + healthy_records + "downloaded|burnt|verified|stopped 0"},
      {"wrong word, then a record rejected once",
       {err, qxi, nxt, ack, ack, nxt, ack, ack, ack, ack, "2DLD3", "2DBD3", "2DVD3"}, false,
       "connect|failed connect|answered|confirmed connect|header|confirmed header|descriptor 0|"
       "confirmed descriptor|data 0|failed data|confirmed data|descriptor 1|confirmed descriptor|data 1|"
       "confirmed data|disconnect|confirmed disconnect|downloaded|burnt|verified|stopped 0"},
      {"a record never acknowledged", {qxi, nxt, ack, ack}, false,
       "connect|answered|confirmed connect|header|confirmed header|descriptor 0|confirmed descriptor|data 0|" +
           repeat_event("failed data", 8) + "stopped " + std::to_string(static_cast<int>(data))},
      {"burn fails", {qxi, nxt, ack, ack, ack, ack, ack, ack, "2DLD3", "2DXX3"}, false,
       "connect|answered|confirmed connect|" + healthy_records + "downloaded|stopped " +
           std::to_string(static_cast<int>(burn))},
      {"no box: the handshake gives up", {}, false,
       "connect|" + repeat_event("failed connect", 8) + "stopped " + std::to_string(static_cast<int>(connection))},
      {"opening word answered, the close wrong, then healthy",
       {qxi, err, qxi, nxt, ack, ack, ack, ack, ack, ack, "2DLD3", "2DBD3", "2DVD3"}, false,
       "connect|answered|failed connect|answered|confirmed connect|" + healthy_records +
           "downloaded|burnt|verified|stopped 0"},
      {"the header never acknowledged", {qxi, nxt}, false,
       "connect|answered|confirmed connect|header|" + repeat_event("failed header", 8) + "stopped " +
           std::to_string(static_cast<int>(header))},
      {"a descriptor never acknowledged", {qxi, nxt, ack}, false,
       "connect|answered|confirmed connect|header|confirmed header|descriptor 0|" +
           repeat_event("failed descriptor", 8) + "stopped " + std::to_string(static_cast<int>(descriptor))},
      {"the disconnect never acknowledged", {qxi, nxt, ack, ack, ack, ack, ack}, false,
       "connect|answered|confirmed connect|" +
           healthy_records.substr(0, healthy_records.size() - std::string("confirmed disconnect|").size()) +
           repeat_event("failed disconnect", 8) + "stopped " + std::to_string(static_cast<int>(disconnect))},
      {"transfer fails", {qxi, nxt, ack, ack, ack, ack, ack, ack, "2DXX3"}, false,
       "connect|answered|confirmed connect|" + healthy_records + "stopped " +
           std::to_string(static_cast<int>(transfer))},
      {"verify fails", {qxi, nxt, ack, ack, ack, ack, ack, ack, "2DLD3", "2DBD3", "2DXX3"}, false,
       "connect|answered|confirmed connect|" + healthy_records + "downloaded|burnt|stopped " +
           std::to_string(static_cast<int>(verify))},
      {"port lost in the final wait", {qxi, nxt, ack, ack, ack, ack, ack, ack, "2DLD3"}, true,
       "connect|answered|confirmed connect|" + healthy_records + "downloaded|stopped " +
           std::to_string(static_cast<int>(port_lost))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig run(two);
    run.port.replies.assign(c.replies.begin(), c.replies.end());
    // Only the last case sets this, and it is the only case expected to stop with port_lost.
    run.port.lost_after_script = c.lost;
    auto s = run.session();
    // The return value is not checked; the events and the final stop code carry the outcome.
    protocol::download(s);
    std::string joined;
    for (const std::string& e : run.observer.events) {
      // Joined with no trailing separator, which is why each expected string ends with a stop
      // event and no '|'.
      joined += (joined.empty() ? "" : "|") + e;
    }
    EXPECT_EQ(joined, c.events);
    // Every byte on the wire was told as sent.
    std::size_t written = 0;
    for (const std::string& w : run.port.writes) {
      written += w.size();
    }
    EXPECT_EQ(run.observer.bytes, written);
  }
}

// ---- Image defects and the end of the download ----------------------------------

TEST(Download, ImageDefectEndsTheRunAndNothingMoreIsSent) {
  struct Case {
    const char* name;
    std::string image;
    Strings replies;
    std::size_t writes;  // the last write before the defect was met
    std::string err;
  };
  // writes counts the writes made before the defect. An unreadable header leaves only the
  // handshake ack (1). A refused record header adds the header and its 2NXT3 (3). A short payload
  // adds the descriptor and its 2NXT3 (5), since the body is read after the descriptor exchange.
  // Trailing bytes add the record and its 2NXT3 (7).
  const Case cases[] = {
      {"short header", "\x55\xAA", {qxi, nxt}, 1, "\n\tFile read error.\n"},
      {"swapped magic", "\xAA\x55" + file_header(1).substr(2), {qxi, nxt}, 1,
       "\n\tThe file header format is not correct.\n"},
      {"too long a record", file_header(1) + record(0, 65521), {qxi, nxt, ack}, 3,
       "\n\tThe packet header format is not correct.\n"},
      {"payload cut short", file_header(1) + record(0, 40).substr(0, 30), {qxi, nxt, ack, ack}, 5,
       "\n\tFile read error.\n"},
      {"bytes after the last record", file_header(1) + record(0, 0) + "ZZ", {qxi, nxt, ack, ack, ack}, 7,
       "\n\tFile read error.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig run(c.image);
    run.port.replies.assign(c.replies.begin(), c.replies.end());
    auto s = run.session();
    EXPECT_FALSE(protocol::download(s));
    EXPECT_EQ(run.state.failure, protocol::Failure::image);
    EXPECT_EQ(run.console.err_text, c.err);
    EXPECT_EQ(run.port.writes.size(), c.writes);
    // Every scripted reply was used, so the run went exactly as far as the image allowed and no
    // further.
    EXPECT_TRUE(run.port.replies.empty());
  }
}

TEST(Completion, ReportsOfTheBox) {
  struct Case {
    const char* name;
    Strings replies;
    bool lost;
    protocol::Failure failure;
    std::string out;
    std::string err;
  };
  using enum protocol::Failure;
  // 2DBD3 where 2DLD3 was due ends as a transfer failure. In every failing case, the output stops
  // at the step that went wrong.
  const Case cases[] = {
      {"all three", {"2DLD3", "2DBD3", "2DVD3"}, false, none,
       "done\n\t Flash Burning ... done\n\t Program Verifying ... done", ""},
      {"silence and short reads are waited out", {"", "2D", "", "2DLD3", "2DBD3", "2DVD3"}, false, none,
       "done\n\t Flash Burning ... done\n\t Program Verifying ... done", ""},
      {"burn reported first", {"2DBD3"}, false, transfer, "\n\t 6-2) firmware transferring failed", ""},
      {"burn failed", {"2DLD3", "2PER3"}, false, burn, "done\n\t Flash Burning ... \n\t 6-4) flash burning failed",
       ""},
      {"verify failed", {"2DLD3", "2DBD3", "2DLD3"}, false, verify,
       "done\n\t Flash Burning ... done\n\t Program Verifying ... \n\t 6-6) flash verifying failed", ""},
      {"port lost while waiting", {"2DLD3"}, true, port_lost, "done\n\t Flash Burning ... ",
       "\n\tThe serial port was disconnected.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig run("");
    for (const std::string& r : c.replies) {
      run.port.replies.push_back(r);
    }
    run.port.lost_after_script = c.lost;
    if (!c.lost) {
      // A silent box would be waited for forever; make silence finite here.
      run.port.replies.push_back("2XXX3");
    }
    auto s = run.session();
    // The result is true only when the recorded failure stays none.
    EXPECT_EQ(protocol::await_completion(s), c.failure == none);
    EXPECT_EQ(run.state.failure, c.failure);
    EXPECT_EQ(run.console.out_text, c.out);
    EXPECT_EQ(run.console.err_text, c.err);
    EXPECT_TRUE(run.port.writes.empty());  // the host says nothing in this phase
  }
}

}  // namespace
}  // namespace stb
