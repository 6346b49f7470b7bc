// The fault matrix: the real stbflash against a simulated box that
// misbehaves on cue in one phase: silence, a token cut by a gap of more than
// 2 seconds, a token with one byte wrong, another token where one belongs,
// stray bytes, an answer only on the k-th attempt (or never), bytes trickled
// just under the 2-second gap, the far end hanging up. Each cell states the
// whole console output, the exit status and what reached the wire; one
// runner checks them all, and on every run checks that each block the host
// sent was whole and exactly what the image holds, however often it was
// sent again. The header, the descriptor, the record and the disconnect are
// crossed with the faults every block's answer meets (steps() x
// fault_kinds()); the handshake and the reports, each a conversation of its
// own, have their cells written out.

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
  int opener_delay_ms = 0;  // the box's pause once the host has the port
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

// The phases in which the host sends a block and waits for the box's word:
// what the box asks for a block again with, a word one byte off the
// acknowledgement, the attempts after which a cell has it answer, where the
// console shows a retry and what the read held then, and how a failure ends.
struct Step {
  const char* name;
  Phase phase;
  const char* refusal;
  const char* wrong_byte;
  std::vector<int> attempts;
  std::string Cell::*said = nullptr;  // where the retry messages go; none for the disconnect
  Retry retry = Retry::header;
  const char* held = "";  // what the reply buffer holds when a read comes back empty
  int records_sent = 3;   // records whose progress shows when the phase fails
  std::string_view err;   // what the phase's failure says
};

const std::vector<Step>& steps() {
  static const std::vector<Step> all = {
      {"header", Phase::header, "2NXT3", "2ACJ3", {1, 2, 3, 4, 5, 6, 7, 8}, &Cell::early, Retry::header, "2NXT3", 0,
       text::stb_does_not_respond},
      {"descriptor", Phase::descriptor, "2ERR3", "3ACK3", {2, 8}, &Cell::at_descriptor, Retry::descriptor, "", 1,
       text::stb_dont_respond},
      {"record", Phase::data, "2NXT3", "2aCK3", {2, 8}, &Cell::at_data, Retry::record, "2ACK3", 2, text::aborted},
      {"disconnect", Phase::disconnect, "2NXT3", "", {2, 8}, nullptr, Retry::header, "", 3, text::aborted},
  };
  return all;
}

// How a fault shows on the console: not at all, one retry message, or one
// for each attempt.
enum class Said { nothing, once, every_attempt };

// The faults every step's answer meets. A fault on every attempt ends the
// download in that step; one on the first attempt alone lets it finish.
struct FaultKind {
  const char* name;
  Reply (*reply)(const Step&);
  bool every_attempt;
  int copies;  // how often the block went out
  Said said;
  std::optional<Phase> except;  // the step it is not crossed with, if any
};

const std::vector<FaultKind>& fault_kinds() {
  // The disconnect's word is awaited by the same exchange as every block's;
  // its cells are those that end the download there or let it finish.
  static const std::vector<FaultKind> all = {
      {"never_answered", [](const Step& s) { return Reply::send(s.refusal); }, true, 8, Said::nothing},
      {"silent_once", [](const Step&) { return Reply::silence(); }, false, 2, Said::once, Phase::disconnect},
      {"silent_always", [](const Step&) { return Reply::silence(); }, true, 8, Said::every_attempt},
      {"wrong_byte_once", [](const Step& s) { return Reply::send(s.wrong_byte); }, false, 2, Said::nothing,
       Phase::disconnect},
      {"ack_trickled", [](const Step&) { return Reply::trickle("2ACK3", trickle_gap_ms); }, false, 1, Said::nothing,
       Phase::disconnect},
      // The box is gone: the block went out once, every later read is empty.
      {"hang_up", [](const Step&) { return Reply::hang_up_now(); }, true, 1, Said::every_attempt},
  };
  return all;
}

// The cell of a step and a fault, its console, status and copies derived
// from both.
Cell crossed(const Step& s, const FaultKind& f) {
  Cell c{.name = std::string(s.name) + "_" + f.name, .copies = f.copies, .phase = s.phase};
  if (f.every_attempt) {
    c.faults = always(s.phase, f.reply(s));
    c.status = 1;
    c.records_sent = s.records_sent;
    c.tail = "";
    c.err = std::string(s.err);
  } else {
    c.faults = until(s.phase, 2, f.reply(s));
  }
  if (s.said != nullptr && f.said != Said::nothing) {
    c.*s.said = retries(s.retry, s.held, 0, f.said == Said::once ? 0 : 7);  // eight attempts
  }
  return c;
}

std::vector<Cell> cells() {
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
  // The box hangs up while the host waits for its opening word: it lets
  // the host set the line up first, or a slow host (under the sanitizers)
  // would meet the hang-up while it configures the port instead.
  c.push_back({.name = "handshake_hang_up",
               .faults = always(Phase::handshake, Reply::hang_up_now()),
               .status = 1,
               .early = retries(Retry::opening_word_short, "", 0, 7),
               .records_sent = 0,
               .err = std::string(text::connection_failed),
               .copies = 0,
               .opener_delay_ms = 500});

  // ---- Phases 2 to 5, crossed with the faults every block's answer meets ----
  for (const Step& step : steps()) {
    // Asked for again until the k-th attempt.
    for (int k : step.attempts) {
      c.push_back({.name = std::string(step.name) + "_answered_on_attempt_" + std::to_string(k),
                   .faults = until(step.phase, k, Reply::send(step.refusal)),
                   .copies = k,
                   .phase = step.phase});
    }
    for (const FaultKind& fault : fault_kinds()) {
      if (fault.except != step.phase) {
        c.push_back(crossed(step, fault));
      }
    }
  }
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
  settings.opener_delay_ms = c.opener_delay_ms;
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
