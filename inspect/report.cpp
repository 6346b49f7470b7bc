// The inspector's findings as text for people and as JSON for scripts.

#include "inspect/report.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <span>

#include "link/serial_port.h"
#include "protocol/download.h"
#include "tools/common/json_writer.h"

namespace stb::inspect {
namespace {

// gnu_printf: on Windows the C runtime's own printf lacks %zu, but the
// MinGW runtime the C++ library selects has it.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((format(gnu_printf, 2, 3)))
#endif
void append(std::string& out, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  // Formats into a 256-byte stack line first. The first vsnprintf consumes args, so va_copy keeps
  // a second list for the longer case. Empty output or a formatting error (n <= 0) appends
  // nothing.
  std::va_list again;
  va_copy(again, args);
  char line[256];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // When n equals the size of line, the text was cut off to fit the null, hence the strict
  // less-than.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
    out.append(line, static_cast<std::size_t>(n));
  } else if (n > 0) {
    // Long file names do not fit the line; format once more at full size.
    const std::size_t start = out.size();
    // Grows out by n + 1 so vsnprintf has room for its null, writes at the old end, then trims the
    // null. A 300-character line grows out by 301, then drops back by 1.
    out.resize(start + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + start, static_cast<std::size_t>(n) + 1, format, again);
    out.resize(start + static_cast<std::size_t>(n));
  }
  va_end(again);
}

// "41 42 43" for text, "414243" for JSON.
std::string hex(std::span<const std::uint8_t> bytes, const char* separator = "") {
  // Writes each byte as two uppercase hex digits, with the separator only between bytes. With " ",
  // {0x55, 0xAA} gives "55 AA"; with the default it gives "55AA".
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) {
      out += separator;
    }
    append(out, "%02X", bytes[i]);
  }
  return out;
}

// The downloader's message for a defect, without its tabs and line ends.
std::string_view bare_message(image::Error error) {
  // Only leading newlines and tabs and trailing newlines are removed; anything inside the message
  // stays.
  std::string_view text = image::message(error);
  while (!text.empty() && (text.front() == '\n' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view error_key(image::Error error) {
  // none breaks instead of returning, so every enumerator is named in the switch. It, like any
  // value outside the enum, ends at "none".
  switch (error) {
    case image::Error::none:
      break;
    case image::Error::file_read:
      return "file_read";
    case image::Error::file_header_format:
      return "file_header_format";
    case image::Error::packet_header_format:
      return "packet_header_format";
  }
  return "none";
}

std::string_view cause_key(Cause cause) {
  // These strings are the JSON "cause" values; a value outside the enum gives "unknown".
  switch (cause) {
    case Cause::read_failed:
      return "read_failed";
    case Cause::short_file_header:
      return "short_file_header";
    case Cause::bad_file_magic:
      return "bad_file_magic";
    case Cause::bad_packet_magic:
      return "bad_packet_magic";
    case Cause::payload_too_long:
      return "payload_too_long";
    case Cause::short_packet_header:
      return "short_packet_header";
    case Cause::short_body:
      return "short_body";
  }
  return "unknown";
}

std::string_view warning_key(WarningKind kind) {
  switch (kind) {
    case WarningKind::count_mismatch:
      return "count_mismatch";
    case WarningKind::number_out_of_order:
      return "number_out_of_order";
    case WarningKind::number_not_below_count:
      return "number_not_below_count";
    case WarningKind::read_failed_at_end:
      return "read_failed_at_end";
  }
  return "unknown";
}

// These causes concern one record. For them the JSON defect adds a record index, which is the
// count of whole records read before it.
bool names_a_record(Cause cause) {
  return cause == Cause::bad_packet_magic || cause == Cause::payload_too_long ||
         cause == Cause::short_body;
}

// What is wrong, in one sentence after the downloader's message.
std::string describe(const Defect& defect, std::size_t record) {
  // record is the index the defective record would have, counting from 0. For read_failed the
  // offset shown is where reading stopped: a header at 100 with 5 bytes already taken gives 105.
  std::string out;
  switch (defect.cause) {
    case Cause::read_failed:
      append(out, "reading the file failed at offset %" PRIu64, defect.offset + defect.have);
      break;
    case Cause::short_file_header:
      append(out, "the file holds only %" PRIu64 " bytes, short of the %zu-byte header",
             defect.have, image::file_header_size);
      break;
    case Cause::bad_file_magic:
      append(out, "the file begins %02X %02X, not %02X %02X", defect.magic[0], defect.magic[1],
             image::file_magic_0, image::file_magic_1);
      break;
    case Cause::bad_packet_magic:
      append(out, "record %zu begins %02X %02X, not %02X %02X", record, defect.magic[0],
             defect.magic[1], image::packet_magic, image::packet_magic);
      break;
    case Cause::payload_too_long:
      append(out, "record %zu has a payload length of %" PRIu32 ", above the largest, %" PRIu32,
             record, defect.payload_length, image::max_payload_length);
      break;
    case Cause::short_packet_header:
      append(out, "%" PRIu64 " bytes follow the last record, short of a %zu-byte packet header",
             defect.have, image::packet_header_size);
      break;
    case Cause::short_body:
      append(out,
             "record %zu needs %" PRIu64 " bytes of payload and trailer (length %" PRIu32
             "), the file holds %" PRIu64,
             record, defect.need, defect.payload_length, defect.have);
      break;
  }
  return out;
}

std::string describe(const Warning& warning, const Report& report) {
  // For count_mismatch, found is the number of records counted and expected is the header's count.
  // For the number warnings, found and expected are the numbers check_number compared.
  std::string out;
  switch (warning.kind) {
    case WarningKind::count_mismatch:
      append(out,
             "the header's count is %" PRIu32 " but the image holds %" PRIu32
             " records; the progress is figured from the count",
             warning.expected, warning.found);
      break;
    case WarningKind::number_out_of_order:
      append(out,
             "record %zu has number %" PRIu32 " where %" PRIu32
             " comes next; records are sent in file order whatever their numbers",
             warning.record, warning.found, warning.expected);
      break;
    // Recomputes the percentage shown for this record's number against the header's count. found
    // came from a 16-bit record number, so narrowing it back loses nothing.
    case WarningKind::number_not_below_count:
      append(out,
             "record %zu has number %" PRIu32 ", not below the count %" PRIu32
             "; the progress shows %d %% here",
             warning.record, warning.found, warning.expected,
             protocol::progress_percent(static_cast<std::uint16_t>(warning.found),
                                        report.packet_count));
      break;
    case WarningKind::read_failed_at_end:
      out += "reading the file failed at a record boundary; stbflash takes this as the end "
             "of the image and disconnects";
      break;
  }
  return out;
}

// A number with its hexadecimal form, as offsets are shown in findings.
std::string offset_text(std::uint64_t offset) {
  // Shows the offset in decimal and hex, so 4096 gives "4096 (0x1000)".
  std::string out;
  append(out, "%" PRIu64 " (0x%" PRIX64 ")", offset, offset);
  return out;
}

std::string duration_text(double seconds) {
  std::string out;
  // Under a minute is shown with one decimal. From a minute up, the time is rounded to whole
  // seconds: 125.4 gives 125, shown as "2 min 05 s".
  if (seconds < 60) {
    append(out, "%.1f s", seconds);
  } else {
    const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
    append(out, "%" PRIu64 " min %02" PRIu64 " s", whole / 60, whole % 60);
  }
  return out;
}

// What `write` writes, laid out for people, with a line end. The writer
// needs its room beforehand: it writes again in twice the room until all
// fits.
template <class Write>
std::string json_text(const Write& write) {
  // Starts with 4096 bytes of room. Whenever the writer overflows, it doubles the room (8192,
  // 16384, ...) and writes everything again from the start with a fresh writer. On success the
  // string is cut to the length written.
  std::string out(4096, '\0');
  for (;;) {
    json::Writer w(out, json::readable);
    write(w);
    w.line_end();
    if (!w.overflowed()) {
      out.resize(w.text().size());
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// Only exactly one takes the singular, so zero reads "0 records".
const char* records_word(std::size_t n) { return n == 1 ? "record" : "records"; }

// header_bytes counts what the file supplied. Fewer than 14 means the file ended inside the
// header, and the header fields are then not shown.
bool header_complete(const Report& report) {
  return report.header_bytes == image::file_header_size;
}

}  // namespace

std::string text_report(const Report& report, std::string_view name) {
  const auto& h = report.header;
  std::string out;
  // A string_view need not end in a null, so its length is passed through %.*s.
  append(out, "image    %.*s: %" PRIu64 " bytes read\n", static_cast<int>(name.size()), name.data(),
         report.bytes_read);
  if (header_complete(report)) {
    // Shows the two magic bytes first, then bytes 2-7 and 10-13 as they stand, separated by
    // spaces.
    append(out, "header   %s, count %u; passed on unchanged: bytes 2-7 %s, bytes 10-13 %s\n",
           hex(std::span(h).subspan(0, 2), " ").c_str(),
           unsigned{image::packet_count_of(h)},
           hex(std::span(h).subspan(2, 6), " ").c_str(),
           hex(std::span(h).subspan(10, 4), " ").c_str());
  }

  if (!report.records.empty()) {
    out += "\n  record  number   length      offset  bytes 4-7    trailer\n";
    for (std::size_t i = 0; i < report.records.size(); ++i) {
      const Record& r = report.records[i];
      append(out, "%8zu  %6u  %7" PRIu32 "  %10" PRIu64 "  %s  %s\n", i, unsigned{r.number},
             r.payload_length, r.offset, hex(r.field, " ").c_str(), hex(r.trailer, " ").c_str());
    }
    out += '\n';
  }

  // In the text, totals appear only for a whole header that begins with the right magic. The JSON
  // writes them in every case.
  if (header_complete(report) && (!report.defect || report.defect->cause != Cause::bad_file_magic)) {
    const Totals totals = totals_of(report);
    append(out, "total    %zu %s, %" PRIu64 " payload bytes, %" PRIu64 " bytes in records\n",
           report.records.size(), records_word(report.records.size()), totals.payload_bytes,
           totals.record_bytes);
    append(out,
           "time     %s on the line at %" PRIu32 " baud (%" PRIu64
           " bytes both ways), plus the box's burn and verify\n",
           duration_text(totals.seconds).c_str(), link::baud_rate, totals.wire_bytes);
  }

  for (const Warning& warning : report.warnings) {
    append(out, "warning  at %s: %s\n", offset_text(warning.offset).c_str(),
           describe(warning, report).c_str());
  }

  // Quotes the downloader's message, then gives the detailed cause. The verdict counts the whole
  // records sent before the stop.
  if (report.defect) {
    const Defect& d = *report.defect;
    const std::string_view message = bare_message(d.error);
    append(out, "defect   at %s: \"%.*s\" %s\n", offset_text(d.offset).c_str(),
           static_cast<int>(message.size()), message.data(),
           describe(d, report.records.size()).c_str());
    append(out,
           "verdict  stbflash stops there with status 1, after sending %zu whole %s; "
           "the box is not told the image has ended\n",
           report.records.size(), records_word(report.records.size()));
  } else {
    append(out, "verdict  stbflash sends the whole image, %zu %s\n", report.records.size(),
           records_word(report.records.size()));
  }
  return out;
}

std::string json_report(const Report& report, std::string_view name) {
  // Holds the same findings as the text report. header becomes null when it is incomplete, and
  // defect is null when the image is sent whole.
  return json_text([&](json::Writer& w) {
    const auto& h = report.header;
    w.begin_object();
    w.key("file").string(name);
    w.key("opened").boolean(true);
    w.key("bytes_read").number(report.bytes_read);
    w.key("header");
    if (header_complete(report)) {
      w.begin_object();
      w.key("magic").string(hex(std::span(h).subspan(0, 2)));
      w.key("packet_count").number(image::packet_count_of(h));
      w.key("bytes_2_7").string(hex(std::span(h).subspan(2, 6)));
      w.key("bytes_10_13").string(hex(std::span(h).subspan(10, 4)));
      w.end_object();
    } else {
      w.null();
    }

    w.key("records").begin_array();
    for (std::size_t i = 0; i < report.records.size(); ++i) {
      const Record& r = report.records[i];
      w.begin_object();
      w.key("record").number(i);
      w.key("offset").number(r.offset);
      w.key("number").number(r.number);
      w.key("payload_length").number(r.payload_length);
      w.key("bytes_4_7").string(hex(r.field));
      w.key("trailer").string(hex(r.trailer));
      w.end_object();
    }
    w.end_array();

    // Written unconditionally, so a defective image still shows the totals of the records before
    // its defect.
    const Totals totals = totals_of(report);
    w.key("totals").begin_object();
    w.key("records").number(report.records.size());
    w.key("payload_bytes").number(totals.payload_bytes);
    w.key("record_bytes").number(totals.record_bytes);
    w.key("wire_bytes").number(totals.wire_bytes);
    w.key("baud").number(link::baud_rate);
    w.key("seconds").fixed(totals.seconds, 3);
    w.end_object();

    w.key("warnings").begin_array();
    for (const Warning& warning : report.warnings) {
      w.begin_object();
      w.key("kind").string(warning_key(warning.kind));
      w.key("offset").number(warning.offset);
      // Each kind writes its own fields under clearer names; read_failed_at_end carries only its
      // offset and text.
      if (warning.kind == WarningKind::count_mismatch) {
        w.key("records").number(warning.found);
        w.key("packet_count").number(warning.expected);
      } else if (warning.kind == WarningKind::number_out_of_order) {
        w.key("record").number(warning.record);
        w.key("number").number(warning.found);
        w.key("expected").number(warning.expected);
      } else if (warning.kind == WarningKind::number_not_below_count) {
        w.key("record").number(warning.record);
        w.key("number").number(warning.found);
        w.key("packet_count").number(warning.expected);
      }
      w.key("text").string(describe(warning, report));
      w.end_object();
    }
    w.end_array();

    w.key("defect");
    if (report.defect) {
      const Defect& d = *report.defect;
      w.begin_object();
      w.key("error").string(error_key(d.error));
      w.key("message").string(bare_message(d.error));
      w.key("cause").string(cause_key(d.cause));
      w.key("offset").number(d.offset);
      // The index equals the number of whole records, as describe() uses for the text.
      if (names_a_record(d.cause)) {
        w.key("record").number(report.records.size());
      }
      w.key("text").string(describe(d, report.records.size()));
      w.end_object();
    } else {
      w.null();
    }
    w.key("sends_whole").boolean(report.sends_whole());
    w.end_object();
  });
}

// For a file that could not be opened: opened and sends_whole are both false, with no header,
// records, totals or defect keys.
std::string json_open_failure(std::string_view name) {
  return json_text([&](json::Writer& w) {
    w.begin_object();
    w.key("file").string(name);
    w.key("opened").boolean(false);
    w.key("sends_whole").boolean(false);
    w.end_object();
  });
}

}  // namespace stb::inspect
