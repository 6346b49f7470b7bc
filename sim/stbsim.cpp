// stbsim: a simulated set-top box for stbflash, on a fresh pseudo-terminal or
// on a serial port at the far end of a null-modem cable.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/box.h"
#include "stb/version.h"
#include "tools/common/cli.h"

namespace {

using stb::sim::Fault;
using stb::sim::Phase;
using stb::sim::Reply;

constexpr std::string_view help_text =
    "Usage: stbsim [options] [PORT]\n"
    "\n"
    "Plays the set-top box's side of a download for stbflash. Without PORT it\n"
    "creates a pseudo-terminal and prints its path; give that path to stbflash.\n"
    "With PORT it opens that serial device (115200 8N1, raw) and keeps sending\n"
    "its opening word until a host answers. There the box cannot see the host\n"
    "close the port, so its part of a download ends with its last report.\n"
    "\n"
    "Options:\n"
    "  --repeat            serve one download after another (default: one)\n"
    "  --save FILE         write the payload bytes received, in order, to FILE\n"
    "  --fault NAME        misbehave; NAME is one of\n"
    "                        silent              never say a word\n"
    "                        reject-record-once  reject the first record once\n"
    "                        burn-fails          report a failed flash burn\n"
    "                        verify-fails        report a failed verification\n"
    "                        slow-burn           take 25 s to burn the flash\n"
    "  --at SLOT=ACTION    replace one reply (may be repeated); SLOT is\n"
    "                      PHASE[.STEP][:RECORD][@ATTEMPT], PHASE 1-6 (1 handshake,\n"
    "                      2 header, 3 descriptor, 4 data, 5 disconnect, 6 reports);\n"
    "                      ACTION is silence | hangup | send:TEXT |\n"
    "                      delay:MS:TEXT | trickle:MS:TEXT | partial:N:MS:TEXT\n"
    "                      (TEXT may hold \\xNN escapes)\n"
    "  --next-after MS     on a pseudo-terminal, a host that keeps it open after\n"
    "                      the last report (a station flashing box after box) is\n"
    "                      done with this box after MS of quiet (default 2000);\n"
    "                      with --repeat the next box then says its opening word\n"
    "  --burn-ms MS        time to burn the flash (default 0)\n"
    "  --verify-ms MS      time to verify it (default 0)\n"
    "  --quiet             log nothing, print only the ready line\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n"
    "\n"
    "Exit status: 0 when every download reached the end with nothing amiss,\n"
    "1 when one did not, 2 for bad arguments.\n";

// Parses a whole non-negative decimal int: "12" gives 12, while "", "12x", "-3" and a value too
// large for int give nullopt. Every count and time taken from the command line goes through it.
std::optional<int> number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// TEXT of a scripted reply: \xNN for any byte, \\ for a backslash.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  // Walks the text once; an escape consumes its extra characters by advancing i inside the body.
  // For example, "a\\\\b" gives a, one backslash, b.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x') {
      unsigned value = 0;
      // Reads exactly two hex digits, either case, in base 16, so every value fits in one byte. A
      // non-hex character among the two makes from_chars fail or stop early, and the whole text is
      // refused.
      const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
      if (ec != std::errc() || end != text.data() + i + 4) {
        return std::nullopt;
      }
      out += static_cast<char>(value);
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Cuts at `by` at most at_most - 1 times and leaves the rest, separators included, as the last
// part. split("delay:50:a:b", ':', 3) gives "delay", "50", "a:b", so a scripted TEXT may itself
// hold colons. Fewer separators give fewer parts, which the callers check.
std::vector<std::string_view> split(std::string_view text, char by, std::size_t at_most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < at_most) {
    const auto at = text.find(by);
    if (at == std::string_view::npos) {
      break;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

std::optional<Reply> parse_action(std::string_view action) {
  if (action == "silence") {
    return Reply::silence();
  }
  if (action == "hangup") {
    return Reply::hang_up_now();
  }
  // The kind is everything before the first colon, or the whole action when it has no colon.
  const auto kind = action.substr(0, action.find(':'));
  if (kind == "send") {
    // Everything after the first colon is TEXT, colons included. A bad escape in it refuses the
    // whole action.
    auto text = unescape(split(action, ':', 2).back());
    return text ? std::optional(Reply::send(*text)) : std::nullopt;
  }
  if (kind == "delay" || kind == "trickle") {
    const auto parts = split(action, ':', 3);
    if (parts.size() != 3) {
      return std::nullopt;
    }
    const auto ms = number(parts[1]);
    auto text = unescape(parts[2]);
    if (!ms || !text) {
      return std::nullopt;
    }
    // Both forms carry milliseconds and then text, but Reply::delayed and Reply::trickle take
    // these two arguments in opposite orders.
    return kind == "delay" ? Reply::delayed(*ms, *text) : Reply::trickle(*text, *ms);
  }
  if (kind == "partial") {
    const auto parts = split(action, ':', 4);
    if (parts.size() != 4) {
      return std::nullopt;
    }
    const auto n = number(parts[1]);
    const auto ms = number(parts[2]);
    auto text = unescape(parts[3]);
    if (!n || !ms || !text) {
      return std::nullopt;
    }
    // number() has already refused a negative N, so the cast to a size cannot wrap.
    return Reply::partial(*text, static_cast<std::size_t>(*n), *ms);
  }
  return std::nullopt;
}

// PHASE[.STEP][:RECORD][@ATTEMPT]=ACTION
std::optional<Fault> parse_at(std::string_view line) {
  // Only the first '=' ends the slot, so the TEXT of an ACTION may hold further '=' signs.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view slot = line.substr(0, eq);
  Fault f;
  // The slot is taken apart from its right end: '@' first, then ':', then '.', leaving the phase.
  // For example, "4.1:2@3" gives attempt 3, record 2, step 1 and phase 4. Parts left out keep the
  // defaults of a Fault.
  if (const auto at = slot.find('@'); at != std::string_view::npos) {
    const auto n = number(slot.substr(at + 1));
    // Attempts are counted from 1, so @0 is refused.
    if (!n || *n == 0) {
      return std::nullopt;
    }
    f.attempt = *n;
    slot = slot.substr(0, at);
  }
  if (const auto colon = slot.find(':'); colon != std::string_view::npos) {
    const auto n = number(slot.substr(colon + 1));
    if (!n) {
      return std::nullopt;
    }
    f.record = *n;
    slot = slot.substr(0, colon);
  }
  if (const auto dot = slot.find('.'); dot != std::string_view::npos) {
    const auto n = number(slot.substr(dot + 1));
    // STEP may only be 0, 1 or 2.
    if (!n || *n > 2) {
      return std::nullopt;
    }
    f.step = *n;
    slot = slot.substr(0, dot);
  }
  const auto phase = number(slot);
  // Only 1 to 6, the range the help text lists for PHASE, are cast to Phase.
  if (!phase || *phase < 1 || *phase > 6) {
    return std::nullopt;
  }
  f.phase = static_cast<Phase>(*phase);
  auto reply = parse_action(line.substr(eq + 1));
  if (!reply) {
    return std::nullopt;
  }
  f.reply = std::move(*reply);
  return f;
}

// The named misbehaviours, for rehearsing scripts.
bool add_named_fault(std::string_view name, stb::sim::Settings& s) {
  // Each name adds a Fault of the kind --at builds, with stb::sim::any in the slots it leaves
  // open. slow-burn is the only name that changes a setting instead of adding a fault.
  if (name == "silent") {
    s.faults.push_back({Phase::handshake, stb::sim::any, stb::sim::any, 0, Reply::silence()});
  } else if (name == "reject-record-once") {
    s.faults.push_back({Phase::data, 0, 1, 0, Reply::send("2ERR3")});
  } else if (name == "burn-fails") {
    s.faults.push_back({Phase::reports, stb::sim::any, stb::sim::any, 1, Reply::send("2ERR3")});
  } else if (name == "verify-fails") {
    s.faults.push_back({Phase::reports, stb::sim::any, stb::sim::any, 2, Reply::send("2ERR3")});
  } else if (name == "slow-burn") {
    s.burn_ms = 25000;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  stb::sim::Settings settings;
  // open_wait_ms is set to one day, 24 × 3600 × 1000 = 86,400,000 ms, which is well within an int.
  settings.open_wait_ms = 24 * 3600 * 1000;
  settings.next_after_ms = 2000;
  bool repeat = false;
  bool quiet = false;
  std::string save_path;

  enum : int { code_repeat = 0x100, code_quiet, code_save, code_fault, code_at, code_burn_ms, code_verify_ms,
               code_next_after };
  static constexpr option options[] = {
      {"repeat", no_argument, nullptr, code_repeat},       {"quiet", no_argument, nullptr, code_quiet},
      {"save", required_argument, nullptr, code_save},     {"fault", required_argument, nullptr, code_fault},
      {"at", required_argument, nullptr, code_at},         {"burn-ms", required_argument, nullptr, code_burn_ms},
      {"verify-ms", required_argument, nullptr, code_verify_ms},
      {"next-after", required_argument, nullptr, code_next_after},
  };
  const stb::cli::Program program{"stbsim", stb::version, help_text};
  const stb::cli::Parsed parsed = stb::cli::parse(
      program, argc, argv, options, [&](int code, const char* value) -> std::optional<std::string> {
        // value is null for the options that take no argument, --repeat and --quiet, so v is made
        // empty rather than built from a null pointer.
        const std::string_view v = value != nullptr ? value : "";
        switch (code) {
          case code_repeat:
            repeat = true;
            break;
          case code_quiet:
            quiet = true;
            break;
          case code_save:
            save_path = v;
            break;
          case code_fault:
            if (!add_named_fault(v, settings)) {
              return "unknown fault '" + std::string(v) + "'";
            }
            break;
          case code_at: {
            auto f = parse_at(v);
            if (!f) {
              return "bad --at '" + std::string(v) + "'";
            }
            settings.faults.push_back(std::move(*f));
            break;
          }
          // This case serves the three time options: --burn-ms, --verify-ms and --next-after. name
          // picks the option's name for the message. The conditional expression below yields the
          // setting itself as an lvalue, so a single assignment sets the right one.
          default: {
            const auto ms = number(v);
            const char* name = code == code_burn_ms ? "burn-ms" : code == code_verify_ms ? "verify-ms" : "next-after";
            if (!ms) {
              return "bad time '" + std::string(v) + "' for --" + name;
            }
            (code == code_burn_ms ? settings.burn_ms : code == code_verify_ms ? settings.verify_ms
                                                                              : settings.next_after_ms) = *ms;
          }
        }
        return std::nullopt;
      });
  if (parsed.exit_status) {
    return *parsed.exit_status;
  }
  if (parsed.operands.size() > 1) {
    return stb::cli::usage_error(program, "more than one PORT given");
  }
  // No PORT gives an empty string, which chooses a fresh pseudo-terminal below.
  const std::string port = parsed.operands.empty() ? "" : parsed.operands.front();

  if (!quiet) {
    // The log is installed only when --quiet is absent. Its lines go to stderr, which leaves
    // stdout for the ready line alone.
    settings.log = [](std::string_view line) {
      std::fprintf(stderr, "stbsim: %.*s\n", static_cast<int>(line.size()), line.data());
    };
  }

  stb::sim::Box box(settings);
  if (port.empty() ? !box.open_pty() : !box.open_device(port)) {
    std::fprintf(stderr, "stbsim: cannot open %s: %s\n", port.empty() ? "a pseudo-terminal" : port.c_str(),
                 box.error().c_str());
    return 1;
  }
  std::printf("stbsim: box ready on %s\n", box.path().c_str());
  // Flushed at once, so that a script reading stdout through a pipe sees the path before any
  // download starts.
  std::fflush(stdout);

  int status = 0;
  // A do-while: one download always runs, and --repeat keeps going until a break.
  do {
    const stb::sim::Transcript t = box.run();
    // Payloads are written only when a host opened the box. A failed write counts against the exit
    // status but does not stop further downloads.
    if (!save_path.empty() && t.host_opened && !stb::sim::write_file(save_path, t.payloads)) {
      std::fprintf(stderr, "stbsim: cannot write %s: %s\n", save_path.c_str(), std::strerror(errno));
      status = 1;
    }
    // An outcome other than completed, or any problem in the transcript, sets the status to 1. A
    // later clean download does not reset it.
    if (t.outcome != stb::sim::Outcome::completed || !t.problems.empty()) {
      status = 1;
    }
    // These three outcomes end the loop even with --repeat. Any other outcome leads to another
    // download only when --repeat is given.
    if (t.outcome == stb::sim::Outcome::hung_up || t.outcome == stb::sim::Outcome::line_error ||
        t.outcome == stb::sim::Outcome::not_opened) {
      break;
    }
    // A serial device never shows a host leaving: when it reports the far
    // end gone, the device itself has (an adapter pulled out), and waiting
    // for the next host on it would only spin.
    if (!port.empty() && t.outcome == stb::sim::Outcome::host_left) {
      break;
    }
  } while (repeat);
  return status;
}
