/*
 * Checks the image inspector against images built byte by byte in memory. The images have a
 * 14-byte file header (two magic bytes, six passed-on bytes, a big-endian record count, four more
 * bytes) and records that wrap their payload in 16 bytes of frame. Each test feeds the bytes
 * through a MemorySource, or a FailingSource for read errors, and compares the Report's records,
 * warnings, defect and totals. The last tests render the reports as text and JSON. Every expected
 * offset follows from those sizes: record(0, 5) starts at 14 and ends at 35.
 */
#include "tools/dnlinfo/inspect.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tools/dnlinfo/report.h"

namespace stb::dnlinfo {
namespace {

using image::Error;

// The shift binds before the mask, so the high byte is (value >> 8) & 0xFF; be32(300) gives 00 00
// 01 2C.
std::string be16(unsigned value) {
  return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}
std::string be32(std::uint32_t value) { return be16(value >> 16) + be16(value & 0xFFFF); }

std::string file_header(unsigned count) {
  // The magic literal is split from "abcdef" so the \xAA escape ends there instead of swallowing
  // the hex digits a to f.
  return std::string("\x55\xAA" "abcdef", 8) + be16(count) + "ghij";
}
// A record with `length` payload bytes; the trailer is "TRLR".
std::string record(unsigned number, std::uint32_t length) {
  // "ZZ", number, "fld_" and length make 12 bytes and the trailer 4, so record(0, 5) is 21 bytes
  // and record(1, 0) is 16.
  return "ZZ" + be16(number) + "fld_" + be32(length) + std::string(length, 'p') + "TRLR";
}

Report inspect_bytes(const std::string& file) {
  image::MemorySource source(
      std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  return inspect(source);
}

// have defaults to 0, as in every case that does not stop on a short read.
struct ExpectedDefect {
  Error error;
  Cause cause;
  std::uint64_t offset;
  std::uint64_t have = 0;
};

TEST(Inspect, ImagesSoundAndDefective) {
  const std::string three = file_header(3) + record(0, 5) + record(1, 0) + record(2, 300);
  std::string swapped = file_header(1) + record(0, 5);
  std::swap(swapped[0], swapped[1]);
  std::string bad_magic = file_header(2) + record(0, 5) + record(1, 5);
  // 14 + 21 + 1 is the second byte of the second record, turning its "ZZ" into "ZY"; the defect is
  // reported at that record's start, 35, with one record read.
  bad_magic[14 + 21 + 1] = 'Y';
  const std::string largest = file_header(1) + record(0, image::max_payload_length);
  const std::string too_long = file_header(1) + "ZZ" + be16(0) + "fld_" +
                               be32(image::max_payload_length + 1) + std::string(70000, 'p');
  std::string cut_body = file_header(1) + record(0, 10);
  // record(0, 10) is 26 bytes; dropping 8 removes the trailer and 4 payload bytes, leaving the 6
  // of 10 that the case expects as have.
  cut_body.resize(cut_body.size() - 8);

  struct Case {
    const char* name;
    std::string file;
    std::size_t records;
    std::optional<ExpectedDefect> defect;
  };
  // The bytes after the last record hold a NUL, hence the explicit length 5; they are fewer than a
  // record header, so the image ends on a short packet header at 35 with have 5.
  const Case cases[] = {
      {"three records", three, 3, std::nullopt},
      {"header only", file_header(0), 0, std::nullopt},
      {"largest payload fits", largest, 1, std::nullopt},
      {"empty file", "", 0, ExpectedDefect{Error::file_read, Cause::short_file_header, 0, 0}},
      {"short header", file_header(1).substr(0, 9), 0,
       ExpectedDefect{Error::file_read, Cause::short_file_header, 0, 9}},
      {"swapped magic", swapped, 0,
       ExpectedDefect{Error::file_header_format, Cause::bad_file_magic, 0}},
      {"second record not ZZ", bad_magic, 1,
       ExpectedDefect{Error::packet_header_format, Cause::bad_packet_magic, 35}},
      {"payload too long", too_long, 0,
       ExpectedDefect{Error::packet_header_format, Cause::payload_too_long, 14}},
      {"bytes after the last record", file_header(1) + record(0, 5) + std::string("ZZ\x00\x01x", 5), 1,
       ExpectedDefect{Error::file_read, Cause::short_packet_header, 35, 5}},
      {"payload cut short", cut_body, 0,
       ExpectedDefect{Error::file_read, Cause::short_body, 14, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report report = inspect_bytes(c.file);
    EXPECT_EQ(report.records.size(), c.records);
    // An image sends whole exactly when it has no defect; warnings alone never stop it.
    EXPECT_EQ(report.sends_whole(), !c.defect.has_value());
    ASSERT_EQ(report.defect.has_value(), c.defect.has_value());
    if (c.defect) {
      EXPECT_EQ(report.defect->error, c.defect->error);
      EXPECT_EQ(report.defect->cause, c.defect->cause);
      EXPECT_EQ(report.defect->offset, c.defect->offset);
      EXPECT_EQ(report.defect->have, c.defect->have);
      // A defect ends the walk; the count is not held against a torn image.
      EXPECT_TRUE(report.warnings.empty());
    }
  }
}

TEST(Inspect, RecordsCarryTheirPlaceAndFields) {
  const Report report = inspect_bytes(file_header(3) + record(0, 5) + record(1, 0) + record(2, 300));
  ASSERT_EQ(report.records.size(), 3u);
  // 14 for the header, then 14 + 21 = 35, then 35 + 16 = 51 after the record with no payload.
  const std::uint64_t offsets[] = {14, 35, 51};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report.records[i].offset, offsets[i]);
    EXPECT_EQ(report.records[i].number, i);
    EXPECT_EQ(std::string(report.records[i].field.begin(), report.records[i].field.end()), "fld_");
    EXPECT_EQ(std::string(report.records[i].trailer.begin(), report.records[i].trailer.end()),
              "TRLR");
  }
  EXPECT_EQ(report.records[2].payload_length, 300u);
  EXPECT_EQ(report.packet_count, 3);
  // 367: the header, then records of 21, 16 and 316 bytes.
  EXPECT_EQ(report.bytes_read, 14u + 21 + 16 + 316);
}

TEST(Inspect, WarnsOfWhatTheDownloaderTolerates) {
  struct Expected {
    WarningKind kind;
    std::uint64_t offset;
    std::uint32_t found;
    std::uint32_t expected;
  };
  struct Case {
    const char* name;
    std::string file;
    std::vector<Expected> warnings;
  };
  // expected is one past the previous record's number, not the record's index: after 2 comes 3.
  // Per-record warnings come in file order. The count mismatch comes last, at offset 0, with found
  // as the records read and expected as the header's count.
  const Case cases[] = {
      {"count above the records", file_header(2) + record(0, 1),
       {{WarningKind::count_mismatch, 0, 1, 2}}},
      {"numbers swapped", file_header(3) + record(0, 1) + record(2, 1) + record(1, 1),
       {{WarningKind::number_out_of_order, 31, 2, 1}, {WarningKind::number_out_of_order, 48, 1, 3}}},
      {"number at the count", file_header(2) + record(0, 1) + record(1, 1) + record(2, 1),
       {{WarningKind::number_not_below_count, 48, 2, 2}, {WarningKind::count_mismatch, 0, 3, 2}}},
      {"first number not 0", file_header(3) + record(1, 1),
       {{WarningKind::number_out_of_order, 14, 1, 0}, {WarningKind::count_mismatch, 0, 1, 3}}},
      {"count of 0", file_header(0) + record(0, 1),
       {{WarningKind::number_not_below_count, 14, 0, 0}, {WarningKind::count_mismatch, 0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report report = inspect_bytes(c.file);
    // None of these is a defect, so each image still sends whole.
    EXPECT_TRUE(report.sends_whole());
    ASSERT_EQ(report.warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(report.warnings[i].kind, c.warnings[i].kind);
      EXPECT_EQ(report.warnings[i].offset, c.warnings[i].offset);
      EXPECT_EQ(report.warnings[i].found, c.warnings[i].found);
      EXPECT_EQ(report.warnings[i].expected, c.warnings[i].expected);
    }
  }
}

// Delivers its bytes, then fails every read.
class FailingSource final : public image::Source {
 public:
  // fail_at must be at most the length of bytes, because the loop stops only at fail_at or at the
  // buffer's end.
  FailingSource(std::string bytes, std::size_t fail_at) : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  image::ReadResult read(std::span<std::uint8_t> buffer) override {
    std::size_t n = 0;
    while (n < buffer.size() && position_ < fail_at_) {
      buffer[n++] = static_cast<std::uint8_t>(bytes_[position_++]);
    }
    // Success only when the whole buffer was filled; a partial read still returns the bytes it
    // copied, with false.
    return {n == buffer.size(), n};
  }

 private:
  std::string bytes_;
  std::size_t fail_at_;
  std::size_t position_ = 0;
};

TEST(Inspect, FailedReads) {
  // 56 bytes: the header, then two 21-byte records at 14 and 35.
  const std::string image = file_header(2) + record(0, 5) + record(1, 5);

  // At a record boundary the downloader takes a failed read as the end.
  FailingSource at_boundary(image, 35);
  const Report ended = inspect(at_boundary);
  // Failing at 35, just past the first record, leaves an image that still sends whole; of the two
  // warnings the first is read_failed_at_end at that offset.
  EXPECT_TRUE(ended.sends_whole());
  ASSERT_EQ(ended.warnings.size(), 2u);
  EXPECT_EQ(ended.warnings[0].kind, WarningKind::read_failed_at_end);
  EXPECT_EQ(ended.warnings[0].offset, 35u);

  // 40 is five bytes into the second record's header, so the record is torn and the defect points
  // at its start, 35.
  FailingSource in_body(image, 40);
  const Report torn = inspect(in_body);
  ASSERT_TRUE(torn.defect.has_value());
  EXPECT_EQ(torn.defect->error, Error::file_read);
  EXPECT_EQ(torn.defect->cause, Cause::read_failed);
  EXPECT_EQ(torn.defect->offset, 35u);
}

TEST(Inspect, DownloadTimeCountsEveryByteOfTheConversation) {
  // One record with a 5-byte payload: handshake 15, image header 14 + 10,
  // descriptor 14 + 10, record 21 + 10, disconnect 10, reports 15.
  const Totals one = totals_of(inspect_bytes(file_header(1) + record(0, 5)));
  EXPECT_EQ(one.payload_bytes, 5u);
  EXPECT_EQ(one.record_bytes, 21u);
  EXPECT_EQ(one.wire_bytes, 119u);
  // 119 × 10 / 115200 ≈ 0.01033 seconds.
  EXPECT_DOUBLE_EQ(one.seconds, 119 * 10 / 115200.0);

  // Each further record adds its descriptor, the record and four tokens.
  const Totals two = totals_of(inspect_bytes(file_header(2) + record(0, 5) + record(1, 1000)));
  // record(1, 1000) is 1016 bytes, so 119 + 14 + 1016 + 20 = 1169.
  EXPECT_EQ(two.wire_bytes, 119u + 14 + 1016 + 20);
}

TEST(Report, TextNamesTheDefectWithTheDownloadersMessage) {
  std::string bad = file_header(2) + record(0, 5) + record(1, 5);
  // Byte 36 is the second magic byte of record 1, which starts at 35 (0x23), so the text shows 5A
  // 59 where 5A 5A belongs.
  bad[36] = 'Y';
  const std::string text = text_report(inspect_bytes(bad), "fw.dnl");
  EXPECT_NE(text.find("defect   at 35 (0x23): \"The packet header format is not correct.\" "
                      "record 1 begins 5A 59, not 5A 5A\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("after sending 1 whole record;"), std::string::npos) << text;

  const std::string sound = text_report(inspect_bytes(file_header(1) + record(0, 5)), "fw.dnl");
  EXPECT_NE(sound.find("header   55 AA, count 1; passed on unchanged: bytes 2-7 61 62 63 64 65 66, "
                       "bytes 10-13 67 68 69 6A\n"),
            std::string::npos)
      << sound;
  // The record's zero index and number, payload length 5 and offset 14, then "fld_" and "TRLR" in
  // hex.
  EXPECT_NE(sound.find("       0       0        5          14  66 6C 64 5F  54 52 4C 52\n"),
            std::string::npos)
      << sound;
  EXPECT_NE(sound.find("verdict  stbflash sends the whole image, 1 record\n"), std::string::npos)
      << sound;
}

// A script reads the findings with any JSON parser: every value as found,
// and the file's name through the JSON writer, as given where it is UTF-8
// and a byte that is not as U+FFFD (the writer's own tests hold every kind
// of byte).
TEST(Report, JsonReadsBackWithAnyName) {
  struct Case {
    const char* what;
    std::string name;
    std::string read;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // "a\xFF" "b" is split so the hex escape ends before b.
  const Case cases[] = {
      {"UTF-8, a quote, a backslash and control characters kept", "\xC3\xA9 a\"b\\c\nd\x01",
       "\xC3\xA9 a\"b\\c\nd\x01"},
      {"a byte that is not UTF-8 replaced", "a\xFF" "b", "a" + fffd + "b"},
  };
  const Report report = inspect_bytes(file_header(1) + record(0, 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a callback and with exceptions off, parse returns a discarded value on text that is
    // not JSON, which the assertion catches.
    const auto doc = nlohmann::json::parse(json_report(report, c.name), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["file"], c.read);
    const auto failure = nlohmann::json::parse(json_open_failure(c.name), nullptr, false);
    ASSERT_FALSE(failure.is_discarded());
    EXPECT_EQ(failure, (nlohmann::json{{"file", c.read}, {"opened", false}, {"sends_whole", false}}));
  }

  // Warnings and the defect, each with the fields of its kind.
  std::string file = file_header(5) + record(0, 5) + record(7, 2) + record(2, 5);
  // The records sit at 14 (21 bytes), 35 (18 bytes) and 53; byte 54 breaks the third record's
  // magic, so two records are read and the defect is record 2 at 53.
  file[14 + 21 + 18 + 1] = 'Y';
  const std::string text = json_report(inspect_bytes(file), "fw.dnl");
  ASSERT_EQ(text.back(), '\n');
  // ordered_json keeps keys in the order written, which the key list relies on.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "opened", "bytes_read", "header", "records", "totals",
                                            "warnings", "defect", "sends_whole"}));
  EXPECT_EQ(doc["header"], nlohmann::ordered_json::parse(R"({"magic": "55AA", "packet_count": 5,
      "bytes_2_7": "616263646566", "bytes_10_13": "6768696A"})"));
  EXPECT_EQ(doc["records"].size(), 2u);
  EXPECT_EQ(doc["records"][1], nlohmann::ordered_json::parse(R"({"record": 1, "offset": 35, "number": 7,
      "payload_length": 2, "bytes_4_7": "666C645F", "trailer": "54524C52"})"));
  // Record 1's number 7 gives two warnings, out of order against the expected 1 and not below the
  // count of 5; the defect ends the walk before any count mismatch.
  ASSERT_EQ(doc["warnings"].size(), 2u);
  EXPECT_EQ(doc["warnings"][0]["kind"], "number_out_of_order");
  EXPECT_EQ(doc["warnings"][0]["record"], 1);
  EXPECT_EQ(doc["warnings"][0]["number"], 7);
  EXPECT_EQ(doc["warnings"][0]["expected"], 1);
  EXPECT_EQ(doc["warnings"][1]["kind"], "number_not_below_count");
  EXPECT_EQ(doc["warnings"][1]["number"], 7);
  EXPECT_EQ(doc["warnings"][1]["packet_count"], 5);
  EXPECT_EQ(doc["defect"]["error"], "packet_header_format");
  EXPECT_EQ(doc["defect"]["cause"], "bad_packet_magic");
  EXPECT_EQ(doc["defect"]["offset"], 53);
  EXPECT_EQ(doc["defect"]["record"], 2);
  EXPECT_EQ(doc["sends_whole"], false);
  EXPECT_EQ(doc["totals"]["records"], 2);
  EXPECT_EQ(doc["totals"]["baud"], 115200);
}

}  // namespace
}  // namespace stb::dnlinfo
