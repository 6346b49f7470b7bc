/*
 * The box's side of a simulated download. A Conversation reads the host's bytes from a Line, feeds
 * them to a Framer that cuts them into blocks, and answers each phase in turn: handshake, image
 * header, descriptor and record per record, disconnect, then the three reports. A reply is the
 * healthy token unless a Fault in the settings matches the phase, record, attempt and step. Every
 * raw read, framed message, problem and the final outcome go into the Transcript. Box::run runs
 * one conversation on the caller's thread; start runs it on a thread, and wait_for or wait collect
 * the result.
 */
#include "sim/box.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace stb::sim {
namespace {

using Milliseconds = std::chrono::milliseconds;

constexpr std::string_view opener = "2QXI3";
constexpr std::string_view ack = "2ACK3";
constexpr std::string_view nxt = "2NXT3";
constexpr std::string_view err = "2ERR3";
constexpr std::string_view dis = "2DIS3";
// Sent in this order in phase 6, one per step: downloaded, burnt, verified.
constexpr std::array<std::string_view, 3> reports = {"2DLD3", "2DBD3", "2DVD3"};

// Matches only a block framed as a token; a descriptor or record holding the same bytes does not
// count.
bool is_token(const Message& m, std::string_view token) {
  return m.kind == Message::Kind::token && std::string_view(reinterpret_cast<const char*>(m.bytes.data()),
                                                            m.bytes.size()) == token;
}

// Printable text of bytes for the log: control bytes as \xNN.
std::string shown(std::span<const std::uint8_t> bytes, std::size_t limit = 16) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const std::uint8_t b = bytes[i];
    // The backslash is escaped too, so data that happens to read "\x41" cannot pass for an escape.
    // For example, the bytes 0x02 'A' show as "\x02A".
    if (b >= 0x20 && b <= 0x7E && b != '\\') {
      out += static_cast<char>(b);
    } else {
      std::array<char, 5> hex{};
      // Five characters: the four of \xNN and the terminator.
      std::snprintf(hex.data(), hex.size(), "\\x%02x", b);
      out += hex.data();
    }
  }
  if (bytes.size() > limit) {
    out += "...";
  }
  return out;
}

std::string shown(std::string_view text) {
  // Reply texts get up to 64 bytes in the log rather than 16.
  return shown(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 64);
}

}  // namespace

std::string healthy_reply(Phase phase, int step) {
  switch (phase) {
    case Phase::handshake:
      return std::string(step == 0 ? opener : nxt);
    case Phase::reports:
      // The step is clamped to 0..2, so step 5 still gives "2DVD3".
      return std::string(reports[static_cast<std::size_t>(std::clamp(step, 0, 2))]);
    default:
      return std::string(ack);
  }
}

std::string_view name(Outcome outcome) {
  switch (outcome) {
    case Outcome::completed: return "completed";
    case Outcome::host_left: return "host left";
    case Outcome::hung_up: return "hung up";
    case Outcome::not_opened: return "not opened";
    case Outcome::timed_out: return "timed out";
    case Outcome::stopped: return "stopped";
    case Outcome::line_error: return "line error";
  }
  // Reached only for a value outside the named outcomes.
  return "?";
}

Bytes Transcript::bytes() const {
  // The reads joined in arrival order: the byte stream exactly as the box took it in.
  Bytes out;
  for (const Bytes& r : reads) {
    append(out, r);
  }
  return out;
}

std::vector<std::string> Transcript::tokens() const {
  std::vector<std::string> out;
  for (const Message& m : messages) {
    if (m.kind == Message::Kind::token) {
      out.emplace_back(m.bytes.begin(), m.bytes.end());
    }
  }
  return out;
}

std::vector<Bytes> Transcript::copies_of_record(int record) const {
  // One entry per copy the host sent of that record, so a retried record shows several.
  std::vector<Bytes> out;
  for (const Message& m : messages) {
    if (m.kind == Message::Kind::record && m.record == record) {
      out.push_back(m.bytes);
    }
  }
  return out;
}

// One conversation with one host, from its open to its close.
class Box::Conversation {
 public:
  Conversation(const Settings& settings, Line& line, Transcript& transcript)
      : s_(settings), line_(line), t_(transcript) {}

  void run() {
    // Every step returns false only after finish has set the outcome, so run just returns.
    if (!wait_for_open()) {
      return;
    }
    Message m;
    if (!handshake(m) || !exchange(Phase::header, -1, m)) {
      return;
    }
    for (int record = 0;; ++record) {
      if (!next_expected(m)) {
        return;
      }
      if (is_token(m, dis)) {
        break;
      }
      if (m.kind != Message::Kind::descriptor) {
        problem("expected a descriptor or 2DIS3, got " + shown(m.bytes));
        // A stray block is not a record: the decrement undoes the loop's increment, so the next
        // descriptor keeps this number.
        --record;
        continue;
      }
      // The descriptor's exchange ends at the host's "2NXT3", so the next block owed is the record
      // itself.
      if (!exchange(Phase::descriptor, record, m) || !next_expected(m)) {
        return;
      }
      if (!exchange(Phase::data, record, m)) {
        return;
      }
    }
    if (disconnect() && report()) {
      if (line_.sees_host_close()) {
        wait_for_close();
      } else {
        // A box on a real port cannot see the host let go: its part of the
        // download ends with its last report.
        finish(Outcome::completed);
      }
    }
  }

 private:
  enum class Got { message, quiet, end };

  void log(const std::string& line) const {
    if (s_.log) {
      s_.log(line);
    }
  }

  void problem(const std::string& what) {
    t_.problems.push_back(what);
    log("problem: " + what);
  }

  // Ends the conversation: what the host wrote before it left is still
  // taken in, so the transcript holds every byte.
  bool finish(Outcome outcome) {
    // A host that leaves after all three reports went out has finished its download.
    if (outcome == Outcome::host_left && reports_sent_) {
      outcome = Outcome::completed;
    }
    t_.outcome = outcome;
    // Only these ends may leave bytes behind. On host_left the line is drained until it stops
    // being ready or 200 ms pass. Partial framing then turns whatever the framer still holds into
    // messages.
    if (outcome == Outcome::host_left || outcome == Outcome::stopped || outcome == Outcome::timed_out) {
      std::array<std::uint8_t, 4096> buffer{};
      std::size_t n = 0;
      const auto deadline = Clock::now() + Milliseconds(200);
      while (outcome == Outcome::host_left && line_.read(buffer, n, deadline) == Wait::ready) {
        take(std::span(buffer).first(n));
      }
      Message m;
      while (frame(m, true)) {
        t_.messages.push_back(m);
      }
    }
    log("conversation ends: " + std::string(name(outcome)));
    return false;
  }

  bool end_for(Wait w) {
    // Ready continues (true). Gone, stopped and timeout finish the conversation, and the false
    // from finish is returned.
    switch (w) {
      case Wait::gone: return finish(Outcome::host_left);
      case Wait::stopped: return finish(Outcome::stopped);
      case Wait::timeout: return finish(Outcome::timed_out);
      case Wait::ready: break;
    }
    return true;
  }

  bool wait_for_open() {
    const Wait w = line_.wait_for_host(Clock::now() + Milliseconds(s_.open_wait_ms));
    if (w != Wait::ready) {
      // A host that never opens within open_wait_ms is not_opened, not timed_out.
      return finish(w == Wait::timeout ? Outcome::not_opened : w == Wait::stopped ? Outcome::stopped
                                                                                   : Outcome::line_error);
    }
    t_.host_opened = true;
    opened_ = Clock::now();
    // The whole conversation is bounded by run_ms from the open; next never waits past end_by_.
    end_by_ = opened_ + Milliseconds(s_.run_ms);
    log("host opened " + line_.path());
    return true;
  }

  std::int64_t now_ms() const {
    // Message times count from the host's open.
    return std::chrono::duration_cast<Milliseconds>(Clock::now() - opened_).count();
  }

  void take(std::span<const std::uint8_t> bytes) {
    // Raw bytes are kept before framing, so they stay in the transcript even if they never form a
    // block.
    t_.reads.emplace_back(bytes.begin(), bytes.end());
    framer_.take(bytes);
  }

  // The next whole block of the bytes received, stamped with its time and
  // record; at the end, `partial` takes what is left as it is.
  bool frame(Message& m, bool partial = false) {
    if (!framer_.next(m.kind, m.bytes, partial)) {
      return false;
    }
    m.at_ms = now_ms();
    // Only descriptors and records carry a record number; every other block gets -1.
    m.record = (m.kind == Message::Kind::descriptor || m.kind == Message::Kind::record) ? record_ : -1;
    return true;
  }

  // The next block from the host, or `quiet` when none came for `ms`.
  Got next(Message& m, int ms) {
    const auto quiet_at = Clock::now() + Milliseconds(ms);
    // The read waits for whichever comes first, the quiet time or the end of the run.
    const auto deadline = std::min(quiet_at, end_by_);
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      if (frame(m)) {
        t_.messages.push_back(m);
        return Got::message;
      }
      std::size_t n = 0;
      const Wait w = line_.read(buffer, n, deadline);
      if (w == Wait::ready) {
        take(std::span(buffer).first(n));
        continue;
      }
      // A timeout is quiet only when the quiet time came first. Example: ms = 500 with 200 ms of
      // run left. The read times out at end_by_, quiet_at is later than end_by_, so end_for
      // finishes as timed_out.
      if (w == Wait::timeout && quiet_at <= end_by_) {
        return Got::quiet;
      }
      end_for(w);
      return Got::end;
    }
  }

  // The next block, when the host owes one.
  bool next_expected(Message& m) {
    const Got g = next(m, s_.wait_ms);
    // Silence where the host owes a block ends as timed_out; Got::end has already finished.
    if (g == Got::quiet) {
      return finish(Outcome::timed_out);
    }
    return g == Got::message;
  }

  const Reply* fault(Phase phase, int record, int attempt, int step) const {
    // The first matching fault in settings order wins; `any` is a wildcard for record and attempt
    // only, never for phase or step.
    for (const Fault& f : s_.faults) {
      if (f.phase == phase && f.step == step && (f.record == any || f.record == record) &&
          (f.attempt == any || f.attempt == attempt)) {
        return &f.reply;
      }
    }
    return nullptr;
  }

  // Sends a reply, piece by piece; false when the conversation has ended.
  bool send(const Reply& reply) {
    std::string text;
    for (const Piece& piece : reply.pieces) {
      // A piece's delay comes before its bytes; a pause that ends the line ends the reply.
      if (piece.delay_ms > 0 && !end_for(line_.pause(Milliseconds(piece.delay_ms)))) {
        return false;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.bytes.data());
      // Trickled bytes go one at a time, with trickle_ms between them and none before the first.
      if (piece.trickle_ms > 0) {
        for (std::size_t i = 0; i < piece.bytes.size(); ++i) {
          if (i > 0 && !end_for(line_.pause(Milliseconds(piece.trickle_ms)))) {
            return false;
          }
          if (!line_.write(std::span(bytes + i, 1))) {
            return finish(Outcome::host_left);
          }
        }
      } else if (!line_.write(std::span(bytes, piece.bytes.size()))) {
        return finish(Outcome::host_left);
      }
      text += piece.bytes;
    }
    // A reply with no pieces writes nothing, so the host sees no answer.
    log(reply.pieces.empty() ? std::string("-> (silence)") : "-> " + shown(text));
    // The hang-up comes after the pieces are written.
    if (reply.hang_up) {
      line_.hang_up();
      return finish(Outcome::hung_up);
    }
    return true;
  }

  bool send_opener(int& attempt) {
    ++attempt;
    // The fault lookup uses the attempt just counted. The opener delay applies only to the first
    // opener.
    const Reply* f = fault(Phase::handshake, any, attempt, 0);
    if (attempt == 1 && s_.opener_delay_ms > 0 && !end_for(line_.pause(Milliseconds(s_.opener_delay_ms)))) {
      return false;
    }
    return send(f != nullptr ? *f : Reply::send(std::string(opener)));
  }

  // Phase 1. Ends with the image header in `first`.
  bool handshake(Message& first) {
    int attempt = 0;
    if (!send_opener(attempt)) {
      return false;
    }
    for (;;) {
      Message m;
      // Silence for reopen_ms means the host gave up and waits for a new opener.
      const Got g = next(m, s_.reopen_ms);
      if (g == Got::end) {
        return false;
      }
      if (g == Got::quiet) {
        // The host has given up on this attempt and waits for a fresh word.
        if (!send_opener(attempt)) {
          return false;
        }
        continue;
      }
      // An image header means the host already took the handshake as done: the block becomes phase
      // 2's first.
      if (m.kind == Message::Kind::file_header) {
        first = m;
        return true;
      }
      if (m.kind != Message::Kind::token) {
        problem("handshake: unexpected " + shown(m.bytes));
        continue;
      }
      // The host may answer one word with two tokens ("2ACK3" then
      // "2ERR3"): only the last of a burst counts.
      Message last = m;
      for (;;) {
        // A burst ends after settle_ms of silence.
        const Got more = next(m, s_.settle_ms);
        if (more == Got::end) {
          return false;
        }
        if (more == Got::quiet) {
          break;
        }
        if (m.kind == Message::Kind::file_header) {
          first = m;
          return true;
        }
        last = m;
      }
      log("<- " + shown(last.bytes));
      if (is_token(last, ack)) {
        // A scripted step-1 fault can replace the "2NXT3" that closes the handshake.
        const Reply* f = fault(Phase::handshake, any, attempt, 1);
        if (!send(f != nullptr ? *f : Reply::send(std::string(nxt)))) {
          return false;
        }
      } else if (is_token(last, err)) {
        // "2ERR3" asks for a fresh opener, which counts as a new attempt.
        if (!send_opener(attempt)) {
          return false;
        }
      } else {
        problem("handshake: unexpected " + shown(last.bytes));
      }
    }
  }

  // Checks a block the box has received; empty when sound.
  std::string check(Phase phase, const Message& m) const {
    switch (phase) {
      case Phase::header:
        return m.kind == Message::Kind::file_header ? "" : "expected the image header";
      case Phase::descriptor: {
        const DescriptorCheck c = check_descriptor(m.bytes);
        return c.problem;
      }
      case Phase::data:
        if (m.kind != Message::Kind::record || m.bytes.size() < packet_header_size + trailer_size) {
          return "expected a record";
        }
        // The record's stated length must equal the L the framer took from the last descriptor.
        if (stated_length(m.bytes) != framer_.announced()) {
          return "record length " + std::to_string(stated_length(m.bytes)) + " differs from its descriptor's " +
                 std::to_string(framer_.announced());
        }
        return "";
      default:
        return "";
    }
  }

  void log_block(Phase phase, int record, int attempt, const Message& m, const std::string& problem_text) const {
    std::string line;
    const std::string of = " (attempt " + std::to_string(attempt) + ")";
    switch (phase) {
      case Phase::header:
        // The count is bytes 8 and 9, big-endian; for example 0x01 0x2C gives 300.
        line = "<- image header, count " + std::to_string(m.bytes.size() >= 10 ? m.bytes[8] * 256 + m.bytes[9] : 0);
        break;
      case Phase::descriptor:
        line = "<- descriptor " + std::to_string(record) + ", L = " + std::to_string(framer_.announced());
        break;
      default:
        // The record's number is bytes 2 and 3, big-endian.
        line = "<- record " + std::to_string(record) + ", number " +
               std::to_string(m.bytes.size() >= 4 ? m.bytes[2] * 256 + m.bytes[3] : 0) + ", " +
               std::to_string(m.bytes.size()) + " bytes";
        break;
    }
    log(line + of + (problem_text.empty() ? ": ok" : ": " + problem_text));
  }

  // Phases 2, 3, 4: the block is received, acknowledged and closed by the
  // host's "2NXT3"; a block received again is the next attempt.
  bool exchange(Phase phase, int record, Message m) {
    // Set before any reply is framed, so blocks arriving during this exchange are stamped with
    // this record.
    record_ = record;
    for (int attempt = 1;; ++attempt) {
      const std::string bad = check(phase, m);
      log_block(phase, record, attempt, m, bad);
      if (!bad.empty()) {
        problem(bad);
      }
      const Reply* f = fault(phase, record, attempt, 0);
      // "2ERR3" goes out only when checking is on; otherwise a flawed block is still acknowledged
      // and only noted.
      const bool reject = s_.check && !bad.empty();
      if (!send(f != nullptr ? *f : Reply::send(std::string(reject ? err : ack)))) {
        return false;
      }
      for (;;) {
        Message reply;
        if (!next_expected(reply)) {
          return false;
        }
        if (is_token(reply, nxt)) {
          if (phase == Phase::data) {
            // The payload is the record without its packet header and trailer. It is appended only
            // on the confirming "2NXT3", so retried copies are not duplicated.
            append(t_.payloads, std::span(m.bytes).subspan(packet_header_size,
                                                           m.bytes.size() - packet_header_size - trailer_size));
          }
          // After a descriptor the record still belongs to the same number; after the header or a
          // record, the number advances.
          if (phase != Phase::descriptor) {
            // The next block belongs to the next record.
            framer_.end_record();
            record_ = record + 1;
          }
          return true;
        }
        // A block of the same kind is the host's resend: break restarts the outer loop with the
        // next attempt.
        if (reply.kind == m.kind) {
          m = reply;
          break;
        }
        problem("unexpected " + shown(reply.bytes));
      }
    }
  }

  // Phase 5. The acknowledgement of "2DIS3" is not answered: after a healthy
  // one the reports follow at once; after a scripted one the box waits to
  // see whether the host sends "2DIS3" again.
  bool disconnect() {
    log("<- 2DIS3");
    for (int attempt = 1;; ++attempt) {
      const Reply* f = fault(Phase::disconnect, any, attempt, 0);
      if (!send(f != nullptr ? *f : Reply::send(std::string(ack)))) {
        return false;
      }
      // A healthy acknowledgement ends phase 5 at once.
      if (f == nullptr) {
        return true;
      }
      Message m;
      const Got g = next(m, s_.reopen_ms);
      if (g == Got::end) {
        return false;
      }
      // Silence or a stray block leads on to the reports; only another "2DIS3" makes a new
      // attempt.
      if (g == Got::quiet) {
        return true;
      }
      if (!is_token(m, dis)) {
        problem("after 2DIS3: unexpected " + shown(m.bytes));
        return true;
      }
      log("<- 2DIS3");
    }
  }

  // Phase 6: the three reports, each after its delay.
  bool report() {
    const std::array<int, 3> delays = {s_.done_delay_ms, s_.burn_ms, s_.verify_ms};
    for (int step = 0; step < 3; ++step) {
      const int delay = delays[static_cast<std::size_t>(step)];
      if (delay > 0 && !end_for(line_.pause(Milliseconds(delay)))) {
        return false;
      }
      // Report faults are always looked up with attempt 1; the step picks the report.
      const Reply* f = fault(Phase::reports, any, 1, step);
      if (!send(f != nullptr ? *f : Reply::send(healthy_reply(Phase::reports, step)))) {
        return false;
      }
    }
    // Set only once all three reports went out; finish uses it to count a later departure as
    // completed.
    reports_sent_ = true;
    return true;
  }

  // After the reports: the host closes the line, or, given next_after_ms,
  // keeps it open for the next box.
  void wait_for_close() {
    // A negative next_after_ms means the host should close; silence of wait_ms then counts as
    // timed_out.
    const bool hand_on = s_.next_after_ms >= 0;
    for (;;) {
      Message m;
      const Got g = next(m, hand_on ? s_.next_after_ms : s_.wait_ms);
      if (g == Got::end) {
        return;
      }
      if (g == Got::quiet) {
        if (hand_on) {
          log("the host keeps the line open: ready for the next box");
        }
        finish(hand_on ? Outcome::completed : Outcome::timed_out);
        return;
      }
      // Bytes after the reports are noted and the wait goes on.
      problem("after the reports: unexpected " + shown(m.bytes));
    }
  }

  const Settings& s_;
  Line& line_;
  Transcript& t_;
  Framer framer_;
  bool reports_sent_ = false;
  int record_ = -1;
  Clock::time_point opened_ = Clock::now();
  // Until the host opens, no run limit applies; wait_for_open sets the real one.
  Clock::time_point end_by_ = Clock::time_point::max();
};

Box::Box(Settings settings) : settings_(std::move(settings)) {}

Box::~Box() {
  // Stopping first makes a running conversation end, so the join can return.
  stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

Transcript Box::run() {
  Transcript t;
  Conversation(settings_, line_, t).run();
  return t;
}

void Box::start() {
  // Reset before the thread starts. result_ is written before finished_ is set under the mutex, so
  // a waiter woken by the signal sees it.
  finished_ = false;
  thread_ = std::thread([this] {
    result_ = run();
    const std::lock_guard<std::mutex> lock(finish_mutex_);
    finished_ = true;
    finish_signal_.notify_all();
  });
}

Transcript Box::wait_for(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> lock(finish_mutex_);
    // Waits at most `limit`; the predicate also holds when no thread was started. The box is then
    // stopped either way and joined.
    finish_signal_.wait_for(lock, limit, [this] { return finished_.load() || !thread_.joinable(); });
  }
  stop();
  return wait();
}

Transcript Box::wait() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return std::move(result_);
}

}  // namespace stb::sim
