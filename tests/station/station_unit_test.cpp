// The station's pure pieces: SHA-256, the record, the time stamps, the event
// lines, the rows of the live view and the command line.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "station/binding.h"
#include "station/record.h"
#include "station/sha256.h"
#include "station/station.h"
#include "station/view.h"
#include "tests/station/json.h"

namespace stb::station {
namespace {

using test::Json;
using test::parse_json;

// Passes the characters of text to sha256 as unsigned bytes, without a copy, and returns the
// digest as lowercase hex.
std::string digest_of(std::string_view text) {
  DigestText t{};
  return std::string(
      hex(sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), t));
}

TEST(Sha256, StandardVectors) {
  EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(digest_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
                      "mnopqrstnopqrstu"),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
}

// Feeds the hash incrementally to check that update keeps state across calls of any size, against
// a digest computed over the whole input.
TEST(Sha256, MillionAInUnevenPieces) {
  // Pieces of 1 to 130 bytes cross every block boundary in every way.
  const std::vector<std::uint8_t> a(1'000'000, 'a');
  Sha256 h;
  std::size_t at = 0;
  // The piece size runs 1, 2, …, 130 and then back to 1, since 130 % 130 + 1 is 1. One cycle is 8
  // 515 bytes, so the million bytes take about 117 cycles. The last piece is clipped by the min
  // below.
  for (std::size_t piece = 1; at < a.size(); piece = piece % 130 + 1) {
    const std::size_t n = std::min(piece, a.size() - at);
    h.update(std::span(a).subspan(at, n));
    at += n;
  }
  DigestText t{};
  EXPECT_EQ(hex(h.finish(), t), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The message, one 0x80 byte and an 8-byte length must fit in 64-byte blocks. 55 + 1 + 8 = 64 fits
// one block. 56 + 1 + 8 = 65 spills into a second block. 64 bytes fill a block on their own, so
// the padding needs a block of its own.
TEST(Sha256, LengthsAroundThePadding) {
  // 55, 56 and 64 bytes need one or two padding blocks.
  EXPECT_EQ(digest_of(std::string(55, 'x')), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072");
  EXPECT_EQ(digest_of(std::string(56, 'x')), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e");
  EXPECT_EQ(digest_of(std::string(64, 'x')), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c");
}

// A wall time point the given number of milliseconds after WallClock's epoch.
WallClock::time_point at_ms(std::int64_t ms) { return WallClock::time_point(std::chrono::milliseconds(ms)); }

// utc_text writes into t and returns a view of it. The milliseconds are kept as they are: 999
// stays .999 rather than rounding up into the next second.
TEST(UtcText, IsoWithMillisecondsAndZ) {
  TimeText t{};
  EXPECT_EQ(utc_text(at_ms(0), t), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_text(at_ms(1'797'085'359'123), t), "2026-12-12T14:22:39.123Z");
  EXPECT_EQ(utc_text(at_ms(1'709'251'199'999), t), "2024-02-29T23:59:59.999Z");
}

// The values are chosen to be escaped or to stand out in the record: quotes in the operator,
// colons in the port and a distinct count in each failed slot. The five failed values are, in
// order, connect, header, descriptor, data and disconnect, as the parsed keys below confirm.
BoxRecord sample_record(const Adapter* adapter, const ImageInfo* image) {
  BoxRecord r;
  r.station = "line-3";
  r.operator_ = "Ann \"night\" shift";
  r.port = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0";
  r.label = "A1";
  r.adapter = adapter;
  r.image = image;
  r.box = 7;
  r.serial = "SN-4471";
  r.reflash = true;
  r.start = at_ms(1'797'085'359'123);
  r.end = at_ms(1'797'085'421'456);
  r.seconds = 62.333;
  r.bytes_sent = 2'345'678;
  r.failed = {1, 0, 2, 3, 0};
  r.outcome = Outcome::burn_failed;
  r.message = "6-4) flash burning failed";
  r.status = 1;
  return r;
}

TEST(Record, EveryKeyInOrderWithItsValue) {
  Adapter adapter;
  adapter.known = true;
  // The adapter's fields are fixed-size char arrays, so snprintf fills them and ends each with a
  // terminator.
  std::snprintf(adapter.vendor_id.data(), adapter.vendor_id.size(), "0403");
  std::snprintf(adapter.product_id.data(), adapter.product_id.size(), "6001");
  std::snprintf(adapter.serial.data(), adapter.serial.size(), "A50285BI");
  std::snprintf(adapter.path.data(), adapter.path.size(), "/dev/serial/by-path/x-port0");
  // The backslashes in the path must come out doubled in the JSON text, as the exact line below
  // shows.
  const ImageInfo image{"C:\\fw\\main.dnl", 1879, "105f66617609d4e8bdd6d04d79f93dcac0e62c11ded805480d6b883d220a9c8b", 3};
  RecordText text{};
  const std::string_view line = format_record(sample_record(&adapter, &image), text);
  ASSERT_EQ(line.back(), '\n');
  // Only one newline, the last character, keeps each record on exactly one line of the log.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line";
  // The exact text, as scripts reading the log have known it.
  EXPECT_EQ(line,
            "{\"id\":null,\"station\":\"line-3\",\"operator\":\"Ann \\\"night\\\" shift\","
            "\"port\":\"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0\",\"label\":\"A1\","
            "\"adapter\":{\"vendor_id\":\"0403\",\"product_id\":\"6001\",\"serial\":\"A50285BI\","
            "\"path\":\"/dev/serial/by-path/x-port0\"},"
            "\"image\":{\"path\":\"C:\\\\fw\\\\main.dnl\",\"size\":1879,"
            "\"sha256\":\"105f66617609d4e8bdd6d04d79f93dcac0e62c11ded805480d6b883d220a9c8b\",\"records\":3},"
            "\"box\":7,\"serial\":\"SN-4471\",\"reflash\":true,\"start\":\"2026-12-12T14:22:39.123Z\",\"end\":\"2026-12-12T14:23:41.456Z\","
            "\"seconds\":62.333,\"bytes_sent\":2345678,"
            "\"failed_attempts\":{\"connect\":1,\"header\":0,\"descriptor\":2,\"data\":3,\"disconnect\":0},"
            "\"outcome\":\"burn_failed\",\"message\":\"6-4) flash burning failed\",\"status\":1}\n");
  // Besides the exact text, the record is parsed back, to show the escaping yields the original
  // values.
  const auto json = parse_json(line);
  ASSERT_TRUE(json) << line;
  const Json& r = *json;
  EXPECT_EQ(r.keys, (std::vector<std::string>{"id", "station", "operator", "port", "label", "adapter", "image", "box",
                                              "serial", "reflash", "start", "end", "seconds", "bytes_sent",
                                              "failed_attempts", "outcome", "message", "status"}));
  EXPECT_EQ(r["station"].text, "line-3");
  EXPECT_EQ(r["operator"].text, "Ann \"night\" shift");
  EXPECT_EQ(r["port"].text, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0");
  EXPECT_EQ(r["adapter"].keys, (std::vector<std::string>{"vendor_id", "product_id", "serial", "path"}));
  EXPECT_EQ(r["adapter"]["vendor_id"].text, "0403");
  EXPECT_EQ(r["adapter"]["serial"].text, "A50285BI");
  EXPECT_EQ(r["image"].keys, (std::vector<std::string>{"path", "size", "sha256", "records"}));
  EXPECT_EQ(r["image"]["path"].text, "C:\\fw\\main.dnl");
  EXPECT_EQ(r["image"]["size"].number, 1879);
  EXPECT_EQ(r["image"]["records"].number, 3);
  EXPECT_EQ(r["box"].number, 7);
  EXPECT_EQ(r["start"].text, "2026-12-12T14:22:39.123Z");
  EXPECT_EQ(r["end"].text, "2026-12-12T14:23:41.456Z");
  EXPECT_DOUBLE_EQ(r["seconds"].number, 62.333);
  EXPECT_EQ(r["bytes_sent"].number, 2'345'678);
  EXPECT_EQ(r["failed_attempts"].keys,
            (std::vector<std::string>{"connect", "header", "descriptor", "data", "disconnect"}));
  EXPECT_EQ(r["failed_attempts"]["connect"].number, 1);
  EXPECT_EQ(r["failed_attempts"]["descriptor"].number, 2);
  EXPECT_EQ(r["failed_attempts"]["data"].number, 3);
  EXPECT_EQ(r["outcome"].text, "burn_failed");
  EXPECT_EQ(r["message"].text, "6-4) flash burning failed");
  EXPECT_EQ(r["status"].number, 1);
}

// Null stands for what is unknown. A null adapter pointer and an empty station, operator or
// message are each written as JSON null, never as an empty string.
TEST(Record, UnknownsAreNullAndOddNamesStayValid) {
  const ImageInfo image{"fw.dnl", 14, "00", 0};
  BoxRecord r = sample_record(nullptr, &image);
  r.station = {};
  r.operator_ = {};
  // In this port name, \x01 and \t are valid UTF-8 and read back unchanged. \xff is not UTF-8, so
  // it reads back as the three bytes EF BF BD, which is U+FFFD.
  r.port = "COM\x01\xff\t3";
  r.outcome = Outcome::interrupted;
  r.message = {};
  RecordText text{};
  const auto json = parse_json(format_record(r, text));
  ASSERT_TRUE(json);
  EXPECT_TRUE((*json)["station"].is_null());
  EXPECT_TRUE((*json)["operator"].is_null());
  EXPECT_TRUE((*json)["adapter"].is_null());
  EXPECT_TRUE((*json)["message"].is_null());
  EXPECT_EQ((*json)["outcome"].text, "interrupted");
  EXPECT_EQ((*json)["port"].text, "COM\x01\xEF\xBF\xBD\t3");
}

// Every name of the record goes through the JSON writer, which reads back
// as the text where it is UTF-8 and U+FFFD for each byte where it is not
// (the writer's own tests hold every kind of byte).
TEST(Record, OddNamesReadBackAsTheyWereOrAsReplacementCharacters) {
  struct Case {
    const char* what;
    std::string name;
    std::string read;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"UTF-8, quotes, backslashes and a control character kept", "Zo\xC3\xAB \"C:\\fw\" \x1b[31m",
       "Zo\xC3\xAB \"C:\\fw\" \x1b[31m"},
      {"a byte that is not UTF-8 replaced", "line\xFF" "3", "line" + fffd + "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Adapter adapter;
    adapter.known = true;
    // "%s" is passed as the format so that the name's bytes are copied, not read as a format
    // string.
    std::snprintf(adapter.serial.data(), adapter.serial.size(), "%s", c.name.c_str());
    std::snprintf(adapter.path.data(), adapter.path.size(), "%s", c.name.c_str());
    const ImageInfo image{c.name, 14, "00", 0};
    BoxRecord r = sample_record(&adapter, &image);
    r.station = c.name;
    r.operator_ = c.name;
    r.port = c.name;
    r.message = c.name;
    RecordText text{};
    const std::string_view line = format_record(r, text);
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line";
    const auto json = parse_json(line);
    ASSERT_TRUE(json) << line;
    // The same odd name is placed in every name field, so each field's writer is checked,
    // including the adapter's fixed arrays and the image path.
    for (const Json* v : {&(*json)["station"], &(*json)["operator"], &(*json)["port"], &(*json)["message"],
                          &(*json)["image"]["path"], &(*json)["adapter"]["serial"], &(*json)["adapter"]["path"]}) {
      EXPECT_EQ(v->text, c.read);
    }
  }
}

// Names at their longest, every byte escaped six-fold, still make one whole
// record; a name in UTF-8 keeps its characters, cut only between them.
TEST(Record, LongAndNonAsciiNamesStayWholeCharactersInOneValidLine) {
  const std::string quotes(5000, '"');
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) {
      s += "\xc3\xa9";  // é
    }
    return s;
  }();
  const std::string controls(5000, '\x01');
  const ImageInfo image{quotes, 14, controls, 0};
  // The adapter's fields full to their last byte, with no terminator.
  Adapter adapter;
  adapter.known = true;
  // The arrays are filled to their last byte with no terminator. The expected text below is
  // exactly size() bytes, so the writer stops at the end of the array.
  adapter.vendor_id.fill('\x01');
  adapter.product_id.fill('\x01');
  adapter.serial.fill('\x01');
  adapter.path.fill('\x01');
  BoxRecord r = sample_record(&adapter, &image);
  r.station = quotes;
  r.operator_ = accents;
  r.port = controls;
  r.message = quotes;
  RecordText text{};
  const std::string_view line = format_record(r, text);
  ASSERT_EQ(line.back(), '\n');
  const auto json = parse_json(line);
  ASSERT_TRUE(json) << line.substr(0, 200);
  EXPECT_EQ((*json)["station"].text, std::string(max_name_bytes, '"'));
  EXPECT_EQ((*json)["image"]["path"].text, std::string(max_name_bytes, '"'));
  EXPECT_EQ((*json)["port"].text, std::string(max_name_bytes, '\x01'));
  EXPECT_EQ((*json)["operator"].text, accents.substr(0, max_name_bytes));
  // The image's sha256 field is treated as a name too, and is cut and escaped like the others.
  EXPECT_EQ((*json)["image"]["sha256"].text, std::string(max_name_bytes, '\x01'));
  EXPECT_EQ((*json)["adapter"]["serial"].text, std::string(adapter.serial.size(), '\x01'));
  EXPECT_EQ((*json)["adapter"]["path"].text, std::string(adapter.path.size(), '\x01'));
  EXPECT_EQ((*json)["status"].number, 1);
}

// Only leading and trailing newlines, tabs and spaces are removed, and the text inside is kept as
// it is. A message made only of these becomes empty.
TEST(Record, MessagesLoseTheirTabsAndLineEnds) {
  EXPECT_EQ(trim_message("\n\t 6-4) flash burning failed"), "6-4) flash burning failed");
  EXPECT_EQ(trim_message("\n\tThe connetion failed.\n"), "The connetion failed.");
  EXPECT_EQ(trim_message("\n\t Firmware was downloaded successfully.\n"), "Firmware was downloaded successfully.");
  EXPECT_EQ(trim_message("\n\t\n"), "");
}

// Each table of names: a name for every value of its enum, none empty, none
// given twice (a record's keys, a metric's label values and the JSON's
// state keys would collide).
TEST(Names, EveryTableNamesEachValueOnce) {
  // Calls name_of for each value 0 … count-1 and collects the results, so each table is checked
  // over its whole range.
  const auto all = [](std::size_t count, auto name_of) {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < count; ++i) {
      names.push_back(name_of(i));
    }
    return names;
  };
  const struct {
    const char* table;
    std::vector<std::string_view> names;
  } tables[] = {
      {"exchange", all(exchange_count, [](std::size_t i) { return protocol::name(static_cast<Exchange>(i)); })},
      {"state key", all(state_count, [](std::size_t i) { return key(static_cast<State>(i)); })},
      {"state shown", all(state_count, [](std::size_t i) { return name(static_cast<State>(i)); })},
      {"outcome", all(outcome_count, [](std::size_t i) { return name(static_cast<Outcome>(i)); })},
      {"scan result", all(scan_result_count, [](std::size_t i) { return name(static_cast<ScanResult>(i)); })},
  };
  for (const auto& [table, names] : tables) {
    std::set<std::string_view> seen;
    for (const std::string_view n : names) {
      EXPECT_FALSE(n.empty()) << table;
      // set::insert reports false for a name already seen, which catches two values that share one
      // name.
      EXPECT_TRUE(seen.insert(n).second) << table << ": \"" << n << "\" twice";
    }
  }
  // One past the last state has no name and gives an empty string.
  EXPECT_EQ(name(static_cast<State>(state_count)), "") << "a value that is no state";
}

TEST(View, EventLinesAreStamped) {
  LineText text{};
  EXPECT_EQ(event_line(at_ms(1'797'085'359'123), "/dev/ttyUSB0", "box 3: download starts", text),
            "2026-12-12T14:22:39.123Z /dev/ttyUSB0: box 3: download starts\n");
}

// The line rate that seconds_left implies is 11 520 B/s. 115 200 bytes take 10 s, and the 57 600
// sent are 50%, or 10 of the 20 marks in the bar. 57 600 bytes in 6 s show as 9600 B/s. The 57 600
// bytes left at 11 520 B/s take 5 s, shown as 0:05.
TEST(View, RowsShowStateProgressAndTimes) {
  Row row;
  row.port = "COM3";
  row.state = State::records;
  row.box = 2;
  row.record = 2;
  row.records = 4;
  row.bytes_total = 115'200;  // 10 s on the line
  row.bytes_sent = 57'600;
  row.seconds = 6;
  LineText text{};
  const std::string line(format_row(row, 6, false, text));
  EXPECT_NE(line.find("COM3   box 2"), std::string::npos) << line;
  EXPECT_NE(line.find("record 2 of 4  50%"), std::string::npos) << line;
  EXPECT_NE(line.find("[##########..........]"), std::string::npos) << line;
  EXPECT_NE(line.find("9600 B/s"), std::string::npos) << line;
  EXPECT_NE(line.find("left    0:05"), std::string::npos) << line;
  EXPECT_NE(line.find("0:06"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);

  row.state = State::failed;
  row.outcome = Outcome::burn_failed;
  const std::string plain(format_row(row, 6, false, text));
  EXPECT_NE(plain.find("FAILED burn_failed"), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // Only when the last argument asks for colour does a failed row get the red escape before its
  // text.
  const std::string coloured(format_row(row, 6, true, text));
  EXPECT_NE(coloured.find("\x1b[31mFAILED burn_failed"), std::string::npos) << coloured;

  // A port that will not open: missing, or there and refused, and why.
  row.state = State::missing;
  // A missing port shows "adapter missing". Once a refusal is set, its reason takes the place of
  // that text.
  EXPECT_NE(std::string(format_row(row, 6, false, text)).find("adapter missing "), std::string::npos);
  row.refusal = "Permission denied";
  EXPECT_NE(std::string(format_row(row, 6, false, text)).find("Permission denied "), std::string::npos);
  row.refusal = "a reason far too long for the column of states";
  const std::string cut(format_row(row, 6, false, text));
  // A long reason is cut to the width of the state column, and the bar's opening bracket still
  // follows.
  EXPECT_NE(cut.find("a reason far too long for  ["), std::string::npos) << "cut to the column: " << cut;
  row.refusal = {};

  // Time left only while the image goes out: not before, not after.
  row.refusal = {};
  // A row shows time left only while it is sending records, never while connecting or burning.
  for (const State s : {State::connecting, State::burning}) {
    row.state = s;
    const std::string quiet(format_row(row, 6, false, text));
    EXPECT_EQ(quiet.find("left"), std::string::npos) << quiet;
  }

  row.state = State::waiting;
  const std::string waiting(format_row(row, 6, true, text));
  EXPECT_NE(waiting.find("waiting for a box"), std::string::npos) << waiting;
  EXPECT_EQ(waiting.find('\x1b'), std::string::npos) << "no colour where nothing is wrong or done";
}

// The three cases give (11 520 − 0) / 11 520 = 1 s left. Sent equal to or above the total gives 0
// s, never a negative time.
TEST(View, TimeLeftIsTheBytesLeftAtTheLineRate) {
  EXPECT_DOUBLE_EQ(seconds_left(0, 11'520), 1.0);
  EXPECT_DOUBLE_EQ(seconds_left(11'520, 11'520), 0.0);
  EXPECT_DOUBLE_EQ(seconds_left(20'000, 11'520), 0.0);
}

// Finished boxes over the last field: (90 + 10) / 0.5 = 200 per hour. With no boxes finished, a
// dash is shown instead of a number.
TEST(View, TotalsCountBoxesPerHour) {
  LineText text{};
  EXPECT_EQ(format_totals({90, 10, 4, 0.5}, text), "passed 90  failed 10  running 4  boxes/hour 200");
  EXPECT_EQ(format_totals({0, 0, 4, 0}, text), "passed 0  failed 0  running 4  boxes/hour -") << "none finished yet";
}

// The header shows only the file name after the last / or \, and the first 12 hex digits of the
// digest. Whether the image is pinned is always shown. The operator is left out when it is unset.
TEST(View, HeaderNamesTheImageItsDigestAndTheStation) {
  LineText text{};
  const std::string digest = "105f66617609d4e8bdd6d04d79f93dcac0e62c11ded805480d6b883d220a9c8b";
  station::Run run;
  run.image.path = "/srv/fw/main-2.4.dnl";
  run.image.sha256 = digest;
  run.pinned = true;
  run.station = "line-3";
  run.operator_ = "Ann";
  EXPECT_EQ(format_header(run, text),
            "image main-2.4.dnl  sha256 105f66617609 (pinned)  station line-3  operator Ann");
  run.image.path = "C:\\fw\\main.dnl";
  run.pinned = false;
  run.operator_.reset();
  EXPECT_EQ(format_header(run, text), "image main.dnl  sha256 105f66617609 (not pinned)  station line-3");
}

// An argv as main receives it, which the parser may reorder.
struct Argv {
  // All the words, including the program name, are in place before any pointer is taken. Growing
  // words afterwards could move the strings and leave the pointers dangling. The null entry at the
  // end matches the argv that main receives.
  explicit Argv(const std::vector<std::string>& args) : words(args) {
    words.insert(words.begin(), "stbstation");
    for (std::string& w : words) {
      pointers.push_back(w.data());
    }
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return pointers.data(); }

  std::vector<std::string> words;
  std::vector<char*> pointers;
};

// Inside this namespace, this struct hides the station's Outcome enum for all the code that
// follows it. The earlier uses of Outcome:: come before this line.
struct Outcome {
  Parsed parsed;
  std::string out;
  std::string err;
};

// Help, version and errors are printed by the parser itself, so both streams are captured around
// the call and read back after it.
Outcome parse(Argv& a) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome o{parse_command_line(a.argc(), a.argv()), "", ""};
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

struct CommandCase {
  std::vector<std::string> args;
  // Only status 2 has a problem text. The expected standard error is then exactly that line and
  // the help hint.
  std::optional<int> status;  // none: the station runs
  std::string problem;        // what the first line of standard error says
};

TEST(CommandLine, OptionsAndMistakes) {
  const std::vector<CommandCase> cases = {
      {{"fw.dnl", "COM3"}, std::nullopt, ""},
      {{"--continuous", "--count", "12", "--log", "l.jsonl", "--station", "s", "--operator", "o", "fw.dnl", "a", "b"},
       std::nullopt, ""},
      {{"--", "-odd.dnl", "COM3"}, std::nullopt, ""},
      {{"--version"}, 0, ""},
      {{}, 2, "no image named"},
      {{"fw.dnl"}, 2, "no port named"},
      {{"--fast", "fw.dnl", "COM3"}, 2, "unknown option '--fast'"},
      {{"-x", "fw.dnl", "COM3"}, 2, "unknown option '-x'"},
      {{"--continuous=yes", "fw.dnl", "COM3"}, 2, "option '--continuous' takes no value"},
      {{"--count", "3", "fw.dnl", "COM3"}, 2, "--count needs --continuous"},
      {{"--continuous", "--count", "0", "fw.dnl", "COM3"}, 2, "'0' is not a count of downloads"},
      {{"--continuous", "--count=3x", "fw.dnl", "COM3"}, 2, "'3x' is not a count of downloads"},
      {{"--continuous", "--count", "-1", "fw.dnl", "COM3"}, 2, "'-1' is not a count of downloads"},
      {{"--log"}, 2, "option '--log' needs a value"},
      {{"fw.dnl", "COM3", "COM4", "COM3"}, 2, "port 'COM3' is named twice"},
  };
  for (const CommandCase& c : cases) {
    Argv a(c.args);
    const Outcome o = parse(a);
    // Only the first word of a case is shown in a failure message, to tell the cases apart.
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(o.parsed.exit_status, c.status) << shown;
    if (c.status == 2) {
      EXPECT_EQ(o.err, "stbstation: " + c.problem + "\nTry 'stbstation --help'.\n") << shown;
    } else {
      EXPECT_EQ(o.err, "") << shown;
    }
  }
}

// The help option wins over the operands that follow it: the parser prints usage_text and ends the
// program with status 0.
TEST(CommandLine, HelpAndVersionEndTheProgram) {
  for (const char* word : {"--help", "-h"}) {
    Argv a({word, "fw.dnl"});
    const Outcome o = parse(a);
    EXPECT_EQ(o.parsed.exit_status, 0);
    EXPECT_EQ(o.out, usage_text) << word;
  }
  Argv a({"--version"});
  EXPECT_TRUE(parse(a).out.starts_with("stbstation ")) << "version";
}

// The options are mixed in among the operands. The first operand is read as the image and the rest
// as ports, in order. A --station that was not given stays a null pointer.
TEST(CommandLine, OptionsMayFollowTheOperands) {
  Argv a({"fw.dnl", "--continuous", "a", "--count", "12", "--log", "l.jsonl", "--operator", "o", "b"});
  const Outcome o = parse(a);
  // An empty exit_status means that the station would run.
  ASSERT_FALSE(o.parsed.exit_status) << o.err;
  const Options& opt = o.parsed.options;
  EXPECT_TRUE(opt.continuous);
  EXPECT_EQ(opt.count, 12u);
  EXPECT_STREQ(opt.log, "l.jsonl");
  EXPECT_EQ(opt.station, nullptr);
  EXPECT_STREQ(opt.operator_, "o");
  EXPECT_STREQ(opt.image, "fw.dnl");
  ASSERT_EQ(opt.ports.size(), 2u);
  EXPECT_STREQ(opt.ports[0], "a");
  EXPECT_STREQ(opt.ports[1], "b");
}

}  // namespace
}  // namespace stb::station
