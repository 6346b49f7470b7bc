// dnlinfo: inspects a download image before it is flashed, without a port.

#include <cstdio>
#include <string>
#include <optional>
#include <string_view>

#include "image/download_image.h"
#include "tools/common/cli.h"
#include "stb/version.h"
#include "inspect/inspect.h"
#include "inspect/report.h"


namespace {

// Exit statuses: 0 and 1 answer the question scripts ask (will the image go
// out whole?); a wrong command line (status 2) is told apart from a bad
// image.
constexpr int status_sound = 0;
constexpr int status_defective = 1;

constexpr std::string_view usage_text =
    "Usage: dnlinfo [options] FILE\n"
    "\n"
    "Shows what a download image holds and whether stbflash sends it whole.\n"
    "\n"
    "Options:\n"
    "  --json              print the findings as one JSON object\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n"
    "\n"
    "Exit status: 0 when stbflash sends the image whole, 1 when it would stop\n"
    "on a defect or the file cannot be opened, 2 for a wrong command line.\n";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

constexpr int code_json = 0x100;
constexpr option options[] = {{"json", no_argument, nullptr, code_json}};

}  // namespace

int main(int argc, char** argv) {
  const stb::cli::Program program{"dnlinfo", stb::version, usage_text};
  bool json = false;
  const stb::cli::Parsed parsed =
      stb::cli::parse(program, argc, argv, options, [&](int, const char*) -> std::optional<std::string> {
        json = true;  // the only option of its own
        return std::nullopt;
      });
  if (parsed.exit_status) {
    return *parsed.exit_status;
  }
  if (parsed.operands.empty()) {
    return stb::cli::usage_error(program, "no image named");
  }
  if (parsed.operands.size() > 1) {
    return stb::cli::usage_error(program, "only one image at a time");
  }
  const char* path = parsed.operands.front();

  // Opened as stbflash opens it, so a file it cannot open fails here too.
  stb::image::ImageFile file;
  if (!file.open(path)) {
    std::fprintf(stderr, "dnlinfo: Can't open input file %s\n", path);
    if (json) {
      write(stdout, stb::inspect::json_open_failure(path));
    }
    return status_defective;
  }
  const stb::inspect::Report report = stb::inspect::inspect(file);
  file.close();

  write(stdout, json ? stb::inspect::json_report(report, path)
                     : stb::inspect::text_report(report, path));
  if (std::fflush(stdout) != 0) {
    return status_defective;
  }
  return report.sends_whole() ? status_sound : status_defective;
}
