// stbstation's command line, read as the companion programs read theirs.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "station/scanner_port.h"
#include "station/scanning.h"
#include "station/station.h"
#include "stb/version.h"
#include "tools/common/cli.h"

namespace stb::station {

const std::string_view usage_text =
    "Usage: stbstation [options] IMAGE PORT...\n"
    "Flashes the image to a box on every port at once, as stbflash does on one.\n"
    "\n"
    "  --continuous      flash box after box: a port that has finished waits for\n"
    "                    the next box's opening word\n"
    "  --count N         with --continuous: stop after N downloads in all\n"
    "  --log FILE        append one JSON record per download to FILE\n"
    "  --station NAME    the station's name in the records (default: host name)\n"
    "  --operator NAME   the operator's name in the records\n"
  "  --expect-sha256 HEX  refuse to start unless the image has this SHA-256\n"
  "  --http ADDR:PORT  serve the dashboard, /api/status, /api/records, /events\n"
  "                    and /metrics there (127.0.0.1:8520: this machine only;\n"
  "                    0.0.0.0:8520 or [::]:8520: every network)\n"
  "  --http-host NAME  with --http: a further name requests may give in Host\n"
  "                    (repeatable; this machine's own names are known)\n"
  "  --web-config FILE with --http: TLS, logins and headers from FILE, in the\n"
  "                    web configuration format of Prometheus exporters\n"
    "  --scanner DEV[=LABEL]  read scans from a serial barcode scanner; with a\n"
    "                    port's LABEL, every scan on it is that port's serial\n"
    "                    (repeatable)\n"
    "  --scanner-baud N  the scanners' bit rate (default 9600, 8N1)\n"
    "  --serial-pattern REGEX  a serial must match REGEX whole (ECMAScript)\n"
    "  --require-serial  answer no box before its serial is scanned\n"
    "  --once            refuse a serial that already passed instead of flashing\n"
    "                    it again\n"
    "  -h, --help        print this text and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "PORT may be LABEL=PORT (A1=/dev/ttyUSB0): the port is shown as A1, and\n"
    "scanning A1 and then a box's serial binds the serial to that port's next box.\n"
    "On a terminal, a line typed and ended by Enter (a scanner in keyboard mode)\n"
    "is a scan too.\n"
    "Ctrl-C once: no new downloads, running ones end; twice: end at once.\n"
    "Exit status: 0 when every download passed, 1 when one did not or the image\n"
    "is defective or not the expected one, 2 for a wrong command line or an HTTP\n"
    "address that cannot be served.\n";

namespace {

// A name quoted in a message, built by appending: GCC 12 warns falsely
// (-Wrestrict) about `"..." + std::string(...)` in an optimised build.
std::string quoted(std::string_view before, std::string_view name, std::string_view after) {
  std::string text;
  text.reserve(before.size() + name.size() + after.size());
  text.append(before).append(name).append(after);
  return text;
}

// Long-option codes start at 0x100, above any byte value, so none can clash with a short option's
// character.
enum : int { code_continuous = 0x100, code_count, code_log, code_station, code_operator, code_expect_sha256, code_http,
             code_http_host, code_web_config,
             code_scanner, code_scanner_baud, code_serial_pattern, code_require_serial, code_once };

constexpr option options[] = {
    {"continuous", no_argument, nullptr, code_continuous},
    {"count", required_argument, nullptr, code_count},
    {"log", required_argument, nullptr, code_log},
    {"station", required_argument, nullptr, code_station},
    {"operator", required_argument, nullptr, code_operator},
    {"expect-sha256", required_argument, nullptr, code_expect_sha256},
    {"http", required_argument, nullptr, code_http},
    {"http-host", required_argument, nullptr, code_http_host},
    {"web-config", required_argument, nullptr, code_web_config},
    {"scanner", required_argument, nullptr, code_scanner},
    {"scanner-baud", required_argument, nullptr, code_scanner_baud},
    {"serial-pattern", required_argument, nullptr, code_serial_pattern},
    {"require-serial", no_argument, nullptr, code_require_serial},
    {"once", no_argument, nullptr, code_once},
};

const cli::Program program{"stbstation", stb::version, usage_text};

}  // namespace

// Fills the options from the command line. On any problem it returns early with exit_status set,
// and the options are then only partly filled.
Parsed parse_command_line(int argc, char** argv) {
  Parsed p;
  const cli::OnOption on_option = [&p](int code, const char* value) -> std::optional<std::string> {
    switch (code) {
      case code_continuous:
        p.options.continuous = true;
        break;
      case code_count: {
        const std::string_view digits = value;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The count must be all digits and above zero. Because 0 is refused, a count of 0 in the
        // options means --count was not given, which the --continuous check below depends on.
        if (ec != std::errc{} || end != digits.data() + digits.size() || n == 0) {
          // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + string.
          std::string what(1, '\'');
          what.append(digits).append("' is not a count of downloads");
          return what;
        }
        p.options.count = n;
        break;
      }
      case code_log:
        p.options.log = value;
        break;
      case code_station:
        p.options.station = value;
        break;
      case code_operator:
        p.options.operator_ = value;
        break;
      case code_expect_sha256: {
        const std::string_view hex = value;
        // Requires exactly 64 hex digits, in either case. The text is stored as given, not
        // converted.
        const bool digits = hex.size() == 64 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
        if (!digits) {
          std::string what(1, '\'');
          what.append(hex).append("' is not a SHA-256 (64 hex digits)");
          return what;
        }
        p.options.expect_sha256 = value;
        break;
      }
      case code_http: {
        const std::string_view address = value;
        // The last colon splits the address from the port, so "[::]:8520" splits just before 8520.
        // Only an empty address or an empty port is refused here.
        const std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
          std::string what(1, '\'');
          what.append(address).append("' is not ADDR:PORT");
          return what;
        }
        p.options.http = value;
        break;
      }
      case code_http_host:
        p.options.http_hosts.push_back(value);
        break;
      case code_web_config:
        p.options.web_config = value;
        break;
      case code_scanner: {
        const std::string_view spec = value;
        // The first '=' splits DEV from LABEL: "/dev/ttyACM0=A1" gives device /dev/ttyACM0 and
        // label A1, while "=A1" and "/dev/ttyACM0=" are refused. Whether the label names a port is
        // checked only after the operands are read.
        const std::size_t equals = spec.find('=');
        ScannerSpec scanner;
        scanner.device = spec.substr(0, equals);
        if (equals != std::string_view::npos) {
          scanner.label = spec.substr(equals + 1);
        }
        if (scanner.device.empty() || (equals != std::string_view::npos && scanner.label.empty())) {
          std::string what(1, '\'');
          what.append(spec).append("' is not DEV or DEV=LABEL");
          return what;
        }
        p.options.scanners.push_back(std::move(scanner));
        break;
      }
      case code_scanner_baud: {
        const std::string_view digits = value;
        std::uint32_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The rate must also be one that scanner_baud_supported accepts. A number too large for 32
        // bits already fails in from_chars.
        if (ec != std::errc{} || end != digits.data() + digits.size() || !scanner_baud_supported(n)) {
          std::string what(1, '\'');
          what.append(digits).append("' is not a bit rate the scanner's port takes");
          return what;
        }
        p.options.scanner_baud = n;
        break;
      }
      case code_serial_pattern:
        // A pattern that does not compile is refused here, as a usage error with the command
        // line's status.
        if (!valid_pattern(value)) {
          std::string what(1, '\'');
          what.append(value).append("' is not a regular expression");
          return what;
        }
        p.options.serial_pattern = value;
        break;
      case code_require_serial:
        p.options.require_serial = true;
        break;
      case code_once:
        p.options.once = true;
        break;
      default:
        break;
    }
    return std::nullopt;
  };
  const cli::Parsed parsed = cli::parse(program, argc, argv, options, on_option);
  // Help, version and unknown or refused options end the parse here, with the status cli::parse
  // chose.
  if (parsed.exit_status) {
    p.exit_status = parsed.exit_status;
    return p;
  }
  const auto problem = [&p](std::string_view what) {
    p.exit_status = cli::usage_error(program, what);
    return p;
  };
  if (parsed.operands.empty()) {
    return problem("no image named");
  }
  if (parsed.operands.size() < 2) {
    return problem("no port named");
  }
  // web_config and http hold pointers that stay null when their option is not given.
  if ((p.options.web_config != nullptr || !p.options.http_hosts.empty()) && p.options.http == nullptr) {
    return problem("--http-host and --web-config need --http");
  }
  if (p.options.count != 0 && !p.options.continuous) {
    return problem("--count needs --continuous");
  }
  // getopt_long has moved the operands to the end of argv, in their order.
  const std::span<const char* const> operands(argv + (argc - static_cast<int>(parsed.operands.size())),
                                              parsed.operands.size());
  // The first operand is the image; each one after it is a port.
  p.options.image = operands.front();
  // LABEL=PORT names the port; the device is what follows the first '='.
  for (const char* operand : operands.subspan(1)) {
    const char* equals = std::strchr(operand, '=');
    // An '=' at the start (empty label) or at the end (empty device) is refused. Any further '='
    // signs belong to the device.
    if (equals != nullptr && (equals == operand || equals[1] == '\0')) {
      return problem(quoted("'", operand, "' is not PORT or LABEL=PORT"));
    }
    // Ports and labels point into argv, so nothing is copied. A plain PORT is its own label:
    // /dev/ttyUSB0 is labelled /dev/ttyUSB0.
    p.options.ports.push_back(equals == nullptr ? operand : equals + 1);
    p.options.labels.push_back(equals == nullptr ? std::string_view(operand)
                                                 : std::string_view(operand, static_cast<std::size_t>(equals - operand)));
  }
  // Each pair is compared once (j < i), so N ports take N(N-1)/2 comparisons. Since plain ports
  // label themselves, "A1=/dev/ttyUSB0 /dev/ttyUSB0" fails as a repeated port, and
  // "A1=/dev/ttyUSB0 A1" fails as a repeated label.
  for (std::size_t i = 0; i < p.options.ports.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (std::strcmp(p.options.ports[i], p.options.ports[j]) == 0) {
        return problem(quoted("port '", p.options.ports[i], "' is named twice"));
      }
      if (p.options.labels[i] == p.options.labels[j]) {
        return problem(quoted("label '", p.options.labels[i], "' is given twice"));
      }
    }
  }
  // A scanner's label must be some port's label; a scanner without a label stays untied. With
  // plain ports, the label to give is the device path itself.
  for (const ScannerSpec& scanner : p.options.scanners) {
    if (!scanner.label.empty() &&
        std::find(p.options.labels.begin(), p.options.labels.end(), scanner.label) == p.options.labels.end()) {
      return problem("--scanner " + scanner.device + "=" + scanner.label + ": no port is labelled " + scanner.label);
    }
  }
  return p;
}

}  // namespace stb::station
