// The fault matrix: the real stbflash against a simulated box that
// misbehaves on cue in one phase: silence, a token cut by a gap of more than
// 2 seconds, a token with one byte wrong, another token where one belongs,
// stray bytes, an answer only on the k-th attempt (or never), bytes trickled
// just under the 2-second gap, the far end hanging up. Each cell states the
// whole console output, the exit status and what reached the wire; one
// runner checks them all, and on every run checks that each block the host
// sent was whole and exactly what the image holds, however often it was
// sent again.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"

namespace stb {
namespace {

using e2e::Bytes;
using sim::any;
using sim::Fault;
using sim::Phase;
using sim::Reply;
namespace text = e2e::text;

// Three records of 256, 5 and 1,000 bytes; the faults on a descriptor or a
// record fall on the middle one.
const sim::Image& image() {
  static const sim::Image three = e2e::three_records();
  return three;
}
constexpr int faulted = 1;
// Bytes of a trickled reply come this far apart: well inside the 2-second gap
// that ends a read, so that a loaded machine, which only makes the gaps
// longer, does not turn a trickle into a cut; five of them still take 6 of
// the 10 seconds a token read may last.
constexpr int trickle_gap_ms = 1500;

using text::Retry;
using text::retries;

// The same reply in place of the healthy one for attempts 1 .. k-1.
std::vector<Fault> until(Phase phase, int k, const Reply& reply, int step = 0) {
  std::vector<Fault> faults;
  const int record = phase == Phase::descriptor || phase == Phase::data ? faulted : any;
  for (int attempt = 1; attempt < k; ++attempt) {
    faults.push_back({phase, record, attempt, step, reply});
  }
  return faults;
}
std::vector<Fault> always(Phase phase, const Reply& reply, int step = 0) {
  const int record = phase == Phase::descriptor || phase == Phase::data ? faulted : any;
  return {{phase, record, any, step, reply}};
}

struct Cell {
  std::string name;
  std::vector<Fault> faults;
  int status = 0;
  // Standard output after the banner: messages of the handshake and the
  // image header, then those of the faulted record's descriptor (before its
  // progress line) and of its data (after it), then the end.
  std::string early;
  std::string at_descriptor;
  std::string at_data;
  int records_sent = 3;  // records whose progress shows, each sent whole
  std::string tail = std::string(text::done_tail);
  std::string err;
  int copies = 1;  // how often the faulted block went out (handshake: "2ERR3"s sent)
  Phase phase = Phase::handshake;
  int done_delay_ms = 0;
  int burn_ms = 0;
  // Handshake: what the host sends before its last "2ACK3", when that is
  // not one "2ERR3" for each wrong word.
  std::optional<std::string> wire_before;
};

// gtest shows a cell by its name.
void PrintTo(const Cell& c, std::ostream* os) { *os << c.name; }

std::string expected_out(const Cell& c) {
  std::string out = std::string(text::banner) + c.early;
  for (int i = 0; i < static_cast<int>(image().records.size()); ++i) {
    if (i == faulted) {
      out += c.at_descriptor;
    }
    if (i >= c.records_sent) {
      return out;
    }
    out += e2e::progress_line(image().records[static_cast<std::size_t>(i)].number, image().count);
    if (i == faulted) {
      out += c.at_data;
    }
  }
  return out + c.tail;
}

std::size_t copies_of(const sim::Transcript& t, Phase phase) {
  const auto& r = image().records[faulted];
  const Bytes want = phase == Phase::header       ? sim::file_header_bytes(image())
                     : phase == Phase::descriptor ? sim::descriptor_bytes(static_cast<std::uint32_t>(r.payload.size()))
                     : phase == Phase::data       ? sim::record_bytes(r)
                     : phase == Phase::disconnect ? e2e::text_bytes("2DIS3")
                                                  : e2e::text_bytes("2ERR3");
  return static_cast<std::size_t>(
      std::count_if(t.messages.begin(), t.messages.end(), [&](const sim::Message& m) { return m.bytes == want; }));
}

// Every block the host sent is whole and is what the image holds: the image
// header as it stands, then for each record in file order its descriptor and
// the record, each copy of a repeated block identical to the first.
void check_wire(const sim::Transcript& t, int records_sent) {
  EXPECT_TRUE(t.problems.empty()) << t.problems.front();
  std::vector<Bytes> distinct;
  for (const sim::Message& m : t.messages) {
    switch (m.kind) {
      case sim::Message::Kind::stray:
        ADD_FAILURE() << "stray bytes from the host: " << m.bytes.size();
        break;
      case sim::Message::Kind::file_header:
        EXPECT_EQ(m.bytes, sim::file_header_bytes(image()));
        break;
      case sim::Message::Kind::descriptor: {
        const auto n = distinct.size();
        ASSERT_LT(n, image().records.size());
        EXPECT_EQ(m.bytes, sim::descriptor_bytes(static_cast<std::uint32_t>(image().records[n].payload.size())));
        break;
      }
      case sim::Message::Kind::record:
        if (distinct.empty() || distinct.back() != m.bytes) {
          distinct.push_back(m.bytes);
        }
        break;
      case sim::Message::Kind::token:
        break;
    }
  }
  ASSERT_EQ(distinct.size(), static_cast<std::size_t>(records_sent));
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    EXPECT_EQ(distinct[i], sim::record_bytes(image().records[i])) << "record " << i;
  }
}

// Exactly what the host sent: the handshake's tokens, then the download up
// to where the cell's failure ends it, the faulted block as often as it went.
Bytes wire_of(const Cell& c) {
  const bool in_handshake = c.phase == Phase::handshake;
  std::string before = c.wire_before.value_or("");
  for (int k = 0; in_handshake && !c.wire_before && k < c.copies; ++k) {
    before += "2ERR3";
  }
  Bytes wire = e2e::text_bytes(before);
  if (in_handshake && c.status != 0 && c.records_sent == 0) {
    return wire;  // never connected
  }
  const e2e::WireCut cut{in_handshake ? Phase::reports : c.phase, faulted, c.copies, c.status != 0 && !in_handshake};
  sim::append(wire, e2e::expected_wire(image(), cut));
  return wire;
}

std::vector<Cell> cells() {
  const std::string after_handshake = "2NXT3";  // what the reply buffer holds in phase 2
  std::vector<Cell> c;

  // ---- Phase 1: the box's opening word and its closing "2NXT3" ----
  c.push_back({.name = "handshake_silent_once",
               .faults = until(Phase::handshake, 2, Reply::silence()),
               .early = retries(Retry::opening_word_short, "", 0, 0),
               .copies = 0});
  c.push_back({.name = "handshake_silent_always",
               .faults = always(Phase::handshake, Reply::silence()),
               .status = 1,
               .early = retries(Retry::opening_word_short, "", 0, 7),
               .records_sent = 0,
               .err = std::string(text::connection_failed),
               .copies = 0});
  for (int k : {2, 5, 8}) {
    c.push_back({.name = "handshake_wrong_byte_until_attempt_" + std::to_string(k),
                 .faults = until(Phase::handshake, k, Reply::send("2QXJ3")),
                 .early = retries(Retry::opening_word_wrong, "2QXJ3", 0, k - 2),
                 .copies = k - 1});
  }
  c.push_back({.name = "handshake_wrong_byte_always",
               .faults = always(Phase::handshake, Reply::send("2QXJ3")),
               .status = 1,
               .early = retries(Retry::opening_word_wrong, "2QXJ3", 0, 7),
               .records_sent = 0,
               .err = std::string(text::connection_failed),
               .copies = 8});
  c.push_back({.name = "handshake_ack_for_opening_word",
               .faults = until(Phase::handshake, 2, Reply::send("2ACK3")),
               .early = retries(Retry::opening_word_wrong, "2ACK3", 0, 0),
               .copies = 1});
  c.push_back({.name = "handshake_err_for_closing_word",
               .faults = until(Phase::handshake, 2, Reply::send("2ERR3"), 1),
               .copies = 1,
               .wire_before = "2ACK32ERR3"});
  c.push_back({.name = "handshake_closing_word_silent",
               .faults = until(Phase::handshake, 2, Reply::silence(), 1),
               .early = "\n 1-5) error = 2QXI3",
               .copies = 0,
               .wire_before = "2ACK3"});
  // The first three bytes are a short read; the last two, alone after the
  // gap, another; the box's next opening word then comes whole.
  c.push_back({.name = "handshake_opening_word_cut_by_a_gap",
               .faults = until(Phase::handshake, 2, Reply::partial("2QXI3", 3, 2500)),
               .early = retries(Retry::opening_word_short, "2QX", 0, 0) + retries(Retry::opening_word_short, "I3X", 1, 1),
               .copies = 0});
  c.push_back({.name = "handshake_opening_word_trickled",
               .faults = until(Phase::handshake, 2, Reply::trickle("2QXI3", trickle_gap_ms)),
               .copies = 0});
  // Five stray bytes are read as one wrong reply; the word behind them is
  // then read whole.
  c.push_back({.name = "handshake_stray_bytes_before_the_word",
               .faults = until(Phase::handshake, 2, Reply::send("zzzzz2QXI3")),
               .early = retries(Retry::opening_word_wrong, "zzzzz", 0, 0),
               .copies = 1});
  c.push_back({.name = "handshake_hang_up",
               .faults = always(Phase::handshake, Reply::hang_up_now()),
               .status = 1,
               .early = retries(Retry::opening_word_short, "", 0, 7),
               .records_sent = 0,
               .err = std::string(text::connection_failed),
               .copies = 0});

  // ---- Phase 2: the image header ----
  for (int k = 1; k <= 8; ++k) {
    c.push_back({.name = "header_answered_on_attempt_" + std::to_string(k),
                 .faults = until(Phase::header, k, Reply::send("2NXT3")),
                 .copies = k,
                 .phase = Phase::header});
  }
  c.push_back({.name = "header_never_answered",
               .faults = always(Phase::header, Reply::send("2NXT3")),
               .status = 1,
               .records_sent = 0,
               .tail = "",
               .err = std::string(text::stb_does_not_respond),
               .copies = 8,
               .phase = Phase::header});
  c.push_back({.name = "header_silent_once",
               .faults = until(Phase::header, 2, Reply::silence()),
               .early = retries(Retry::header, after_handshake, 0, 0),
               .copies = 2,
               .phase = Phase::header});
  c.push_back({.name = "header_silent_always",
               .faults = always(Phase::header, Reply::silence()),
               .status = 1,
               .early = retries(Retry::header, after_handshake, 0, 7),
               .records_sent = 0,
               .tail = "",
               .err = std::string(text::stb_does_not_respond),
               .copies = 8,
               .phase = Phase::header});
  c.push_back({.name = "header_wrong_byte_once",
               .faults = until(Phase::header, 2, Reply::send("2ACJ3")),
               .copies = 2,
               .phase = Phase::header});
  // The two bytes left after the gap stay in the queue ahead of every later
  // acknowledgement, so no later reply reads as "2ACK3".
  c.push_back({.name = "header_ack_cut_by_a_gap",
               .faults = until(Phase::header, 2, Reply::partial("2ACK3", 3, 2500)),
               .status = 1,
               .early = retries(Retry::header, "2ACT3", 0, 0),
               .records_sent = 0,
               .tail = "",
               .err = std::string(text::stb_does_not_respond),
               .copies = 8,
               .phase = Phase::header});
  c.push_back({.name = "header_ack_trickled",
               .faults = until(Phase::header, 2, Reply::trickle("2ACK3", trickle_gap_ms)),
               .copies = 1,
               .phase = Phase::header});
  c.push_back({.name = "header_hang_up",
               .faults = always(Phase::header, Reply::hang_up_now()),
               .status = 1,
               .early = retries(Retry::header, after_handshake, 0, 7),
               .records_sent = 0,
               .tail = "",
               .err = std::string(text::stb_does_not_respond),
               .copies = 1,
               .phase = Phase::header});

  // ---- Phase 3: the middle record's descriptor ----
  for (int k : {2, 8}) {
    c.push_back({.name = "descriptor_answered_on_attempt_" + std::to_string(k),
                 .faults = until(Phase::descriptor, k, Reply::send("2ERR3")),
                 .copies = k,
                 .phase = Phase::descriptor});
  }
  c.push_back({.name = "descriptor_never_answered",
               .faults = always(Phase::descriptor, Reply::send("2ERR3")),
               .status = 1,
               .records_sent = 1,
               .tail = "",
               .err = std::string(text::stb_dont_respond),
               .copies = 8,
               .phase = Phase::descriptor});
  c.push_back({.name = "descriptor_silent_once",
               .faults = until(Phase::descriptor, 2, Reply::silence()),
               .at_descriptor = retries(Retry::descriptor, "", 0, 0),
               .copies = 2,
               .phase = Phase::descriptor});
  c.push_back({.name = "descriptor_silent_always",
               .faults = always(Phase::descriptor, Reply::silence()),
               .status = 1,
               .at_descriptor = retries(Retry::descriptor, "", 0, 7),
               .records_sent = 1,
               .tail = "",
               .err = std::string(text::stb_dont_respond),
               .copies = 8,
               .phase = Phase::descriptor});
  c.push_back({.name = "descriptor_wrong_byte_once",
               .faults = until(Phase::descriptor, 2, Reply::send("3ACK3")),
               .copies = 2,
               .phase = Phase::descriptor});
  c.push_back({.name = "descriptor_ack_trickled",
               .faults = until(Phase::descriptor, 2, Reply::trickle("2ACK3", trickle_gap_ms)),
               .copies = 1,
               .phase = Phase::descriptor});
  c.push_back({.name = "descriptor_hang_up",
               .faults = always(Phase::descriptor, Reply::hang_up_now()),
               .status = 1,
               .at_descriptor = retries(Retry::descriptor, "", 0, 7),
               .records_sent = 1,
               .tail = "",
               .err = std::string(text::stb_dont_respond),
               .copies = 1,
               .phase = Phase::descriptor});

  // ---- Phase 4: the middle record ----
  for (int k : {2, 8}) {
    c.push_back({.name = "record_answered_on_attempt_" + std::to_string(k),
                 .faults = until(Phase::data, k, Reply::send("2NXT3")),
                 .copies = k,
                 .phase = Phase::data});
  }
  c.push_back({.name = "record_never_answered",
               .faults = always(Phase::data, Reply::send("2NXT3")),
               .status = 1,
               .records_sent = 2,
               .tail = "",
               .err = std::string(text::aborted),
               .copies = 8,
               .phase = Phase::data});
  c.push_back({.name = "record_silent_once",
               .faults = until(Phase::data, 2, Reply::silence()),
               .at_data = retries(Retry::record, "2ACK3", 0, 0),
               .copies = 2,
               .phase = Phase::data});
  c.push_back({.name = "record_silent_always",
               .faults = always(Phase::data, Reply::silence()),
               .status = 1,
               .at_data = retries(Retry::record, "2ACK3", 0, 7),
               .records_sent = 2,
               .tail = "",
               .err = std::string(text::aborted),
               .copies = 8,
               .phase = Phase::data});
  c.push_back({.name = "record_wrong_byte_once",
               .faults = until(Phase::data, 2, Reply::send("2aCK3")),
               .copies = 2,
               .phase = Phase::data});
  c.push_back({.name = "record_ack_trickled",
               .faults = until(Phase::data, 2, Reply::trickle("2ACK3", trickle_gap_ms)),
               .copies = 1,
               .phase = Phase::data});
  c.push_back({.name = "record_hang_up",
               .faults = always(Phase::data, Reply::hang_up_now()),
               .status = 1,
               .at_data = retries(Retry::record, "2ACK3", 0, 7),
               .records_sent = 2,
               .tail = "",
               .err = std::string(text::aborted),
               .copies = 1,
               .phase = Phase::data});

  // ---- Phase 5: the disconnect ----
  for (int k : {2, 8}) {
    c.push_back({.name = "disconnect_answered_on_attempt_" + std::to_string(k),
                 .faults = until(Phase::disconnect, k, Reply::send("2NXT3")),
                 .copies = k,
                 .phase = Phase::disconnect});
  }
  c.push_back({.name = "disconnect_never_answered",
               .faults = always(Phase::disconnect, Reply::send("2NXT3")),
               .status = 1,
               .tail = "",
               .err = std::string(text::aborted),
               .copies = 8,
               .phase = Phase::disconnect});
  c.push_back({.name = "disconnect_silent_always",
               .faults = always(Phase::disconnect, Reply::silence()),
               .status = 1,
               .tail = "",
               .err = std::string(text::aborted),
               .copies = 8,
               .phase = Phase::disconnect});
  c.push_back({.name = "disconnect_hang_up",
               .faults = always(Phase::disconnect, Reply::hang_up_now()),
               .status = 1,
               .tail = "",
               .err = std::string(text::aborted),
               .copies = 1,
               .phase = Phase::disconnect});

  // ---- Phase 6: the three reports, waited for without a limit ----
  c.push_back({.name = "reports_ack_for_done",
               .faults = always(Phase::reports, Reply::send("2ACK3"), 0),
               .status = 1,
               .tail = std::string(text::transferring_failed),
               .copies = 0});
  c.push_back({.name = "reports_wrong_byte_for_burnt",
               .faults = always(Phase::reports, Reply::send("2DBD4"), 1),
               .status = 1,
               .tail = "done\n\t Flash Burning ... " + std::string(text::burning_failed),
               .copies = 0});
  c.push_back({.name = "reports_err_for_verified",
               .faults = always(Phase::reports, Reply::send("2ERR3"), 2),
               .status = 1,
               .tail = "done\n\t Flash Burning ... done\n\t Program Verifying ... " + std::string(text::verifying_failed),
               .copies = 0});
  // Three 10-second reads time out before the box reports; the host waits.
  c.push_back({.name = "reports_after_a_long_silence", .copies = 0, .done_delay_ms = 25000});
  // "2DL", a gap, "D3" alone (dropped), and then "2DBD3": not the word awaited.
  c.push_back({.name = "reports_done_cut_by_a_gap",
               .faults = always(Phase::reports, Reply::partial("2DLD3", 3, 2500), 0),
               .status = 1,
               .tail = std::string(text::transferring_failed),
               .copies = 0,
               .burn_ms = 3000});
  c.push_back({.name = "reports_trickled",
               .faults = always(Phase::reports, Reply::trickle("2DLD3", trickle_gap_ms), 0),
               .copies = 0});
  // The box hangs up a moment after reporting the download (a pty drops
  // what its far end has not read yet when it is hung up).
  c.push_back({.name = "reports_hang_up_while_burning",
               .faults = always(Phase::reports, Reply::hang_up_now(), 1),
               .status = 1,
               .tail = "done\n\t Flash Burning ... ",
               .err = std::string(text::port_lost),
               .copies = 0,
               .burn_ms = 1000});
  return c;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, Outcome) {
  const Cell& c = GetParam();
  sim::Settings settings = e2e::with_faults(c.faults);
  settings.done_delay_ms = c.done_delay_ms;
  settings.burn_ms = c.burn_ms;
  const e2e::Download d = e2e::download(image(), settings);

  EXPECT_FALSE(d.host.killed);
  EXPECT_EQ(d.host.status, c.status);
  EXPECT_EQ(d.host.out, expected_out(c));
  EXPECT_EQ(d.host.err, c.err);
  EXPECT_EQ(copies_of(d.box, c.phase), static_cast<std::size_t>(c.copies));
  check_wire(d.box, c.records_sent);
  EXPECT_EQ(e2e::as_text(d.box.bytes()), e2e::as_text(wire_of(c)));
  if (c.status == 0) {
    EXPECT_EQ(d.box.outcome, sim::Outcome::completed) << sim::name(d.box.outcome);
  }
  if (c.err == text::port_lost) {
    EXPECT_LT(d.host.seconds, 3.0) << "a lost port must end the wait at once";
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(cells()),
                         [](const ::testing::TestParamInfo<Cell>& cell) { return cell.param.name; });

}  // namespace
}  // namespace stb
