// Building the run: the image read whole through the file access stbflash
// uses, checked by the inspector dnlinfo reports with, its digest taken and
// compared with the one expected; then the station, the operator, the
// ports' names and the start times.

#include "station/run.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "image/download_image.h"
#include "inspect/inspect.h"
#include "inspect/report.h"
#include "protocol/download.h"
#include "station/platform.h"
#include "station/sha256.h"
#include "stb/version.h"

namespace stb::station {
namespace {

// The bytes the host sends in a whole healthy download of these records.
std::uint64_t wire_bytes_of(const inspect::Report& report) {
  constexpr std::uint64_t token = link::token_size;
  std::uint64_t n = token + image::file_header_size + token;  // 2ACK3, the header, 2NXT3
  for (const inspect::Record& r : report.records) {
    n += protocol::data_header_size + token + image::record_size(r.payload_length) + token;
  }
  return n + token;  // 2DIS3
}

struct Loaded {
  std::vector<std::uint8_t> bytes;
  bool opened = false;
  bool read_ok = true;
};

// The whole image, read once through the same file access stbflash uses.
Loaded load(const char* path) {
  Loaded image;
  image::ImageFile file;
  if (!file.open(path)) {
    return image;
  }
  image.opened = true;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const image::ReadResult r = file.read(chunk);
    if (!r.ok) {
      image.read_ok = false;
      break;
    }
    if (r.count == 0) {
      break;
    }
    image.bytes.insert(image.bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(r.count));
  }
  file.close();
  return image;
}

bool same_digest(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::unique_ptr<const Run> prepare_run(const Options& options, const Clock& clock) {
  Loaded loaded = load(options.image);
  if (!loaded.opened) {
    std::fprintf(stderr, "stbstation: Can't open input file %s\n", options.image);
    return nullptr;
  }
  // Checked whole before any port opens: a defective image starts nothing,
  // and the station says what dnlinfo would.
  image::MemorySource check(loaded.bytes);
  const inspect::Report report = inspect::inspect(check);
  if (!loaded.read_ok || !report.sends_whole()) {
    const std::string text = inspect::text_report(report, options.image);
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (!loaded.read_ok) {
      std::fprintf(stderr, "stbstation: reading %s failed\n", options.image);
    }
    return nullptr;
  }
  auto run = std::make_unique<Run>();
  DigestText digest{};
  run->sha256_text = hex(sha256(loaded.bytes), digest);
  // The firmware the line expects, or nothing reaches any box.
  run->pinned = options.expect_sha256 != nullptr;
  if (run->pinned && !same_digest(run->sha256_text, options.expect_sha256)) {
    std::fprintf(stderr,
                 "stbstation: %s is not the expected image; nothing was sent\n"
                 "  its SHA-256: %s\n"
                 "  expected:    %s\n",
                 options.image, run->sha256_text.c_str(), options.expect_sha256);
    return nullptr;
  }
  run->bytes = std::move(loaded.bytes);
  run->path_text = options.image;
  run->image.path = run->path_text;
  run->image.size = run->bytes.size();
  run->image.sha256 = run->sha256_text;
  run->image.records = report.records.size();
  run->wire_bytes = wire_bytes_of(report);

  std::array<char, 256> host{};
  run->station = options.station != nullptr ? std::string(options.station) : std::string(host_name(host));
  if (options.operator_ != nullptr && options.operator_[0] != '\0') {
    run->operator_ = options.operator_;
  }
  run->version = stb::version;
  for (std::size_t i = 0; i < options.ports.size(); ++i) {
    const std::string_view label = label_of(options, i);
    const std::string device = options.ports[i];
    // Its name in the event lines: "A1 (/dev/ttyUSB0)" when it has a label
    // of its own.
    std::string shown = label == device ? device : std::string(label) + " (" + device + ")";
    run->ports.push_back({device, std::string(label), std::move(shown)});
  }
  run->clock = &clock;
  run->started_wall = clock.wall();
  run->started = clock.steady();
  return run;
}

}  // namespace stb::station
