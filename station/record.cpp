#include "station/record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace stb::station {
namespace {

// The length of the well-formed UTF-8 character of two to four bytes at the
// front of `text`, or 0 when there is none.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// Appends to a fixed buffer, always leaving room for the line end; what
// does not fit is dropped.
class Writer {
 public:
  explicit Writer(std::span<char> buffer) : buffer_(buffer) {}

  void raw(std::string_view text) {
    for (char c : text) {
      put(c);
    }
  }
  void number(std::uint64_t n) {
    std::array<char, 24> digits{};
    const int len = std::snprintf(digits.data(), digits.size(), "%llu", static_cast<unsigned long long>(n));
    raw({digits.data(), static_cast<std::size_t>(len)});
  }
  // A JSON string of at most `max_name_bytes` of the text. Names in UTF-8
  // pass through as they are; control bytes and bytes that are not part of
  // a UTF-8 character are escaped one by one, so the line is valid UTF-8
  // whatever a name holds.
  void string(std::string_view text) {
    put('"');
    std::size_t i = 0;
    while (i < text.size()) {
      const auto u = static_cast<unsigned char>(text[i]);
      const std::size_t length = u >= 0x80 ? utf8_length(text.substr(i)) : 1;
      if (i + std::max<std::size_t>(length, 1) > max_name_bytes) {
        break;  // cut before a character that would pass the limit
      }
      if (length > 1) {
        raw(text.substr(i, length));
        i += length;
        continue;
      }
      if (u == '"' || u == '\\') {
        put('\\');
        put(text[i]);
      } else if (u < 0x20 || u == 0x7F || u >= 0x80) {
        std::array<char, 8> esc{};
        std::snprintf(esc.data(), esc.size(), "\\u%04x", u);
        raw(esc.data());
      } else {
        put(text[i]);
      }
      ++i;
    }
    put('"');
  }
  void string_or_null(std::string_view text) {
    if (text.empty()) {
      raw("null");
    } else {
      string(text);
    }
  }
  void key(std::string_view k) {
    string(k);
    put(':');
  }
  std::string_view finish() {
    // The closing brace and line end always fit: room was kept for them.
    buffer_[size_++] = '\n';
    return {buffer_.data(), size_};
  }
  void close_object() {
    if (size_ < buffer_.size() - 1) {
      buffer_[size_++] = '}';
    }
  }

 private:
  void put(char c) {
    // Two bytes stay free for the final "}\n".
    if (size_ + 2 < buffer_.size()) {
      buffer_[size_++] = c;
    }
  }
  std::span<char> buffer_;
  std::size_t size_ = 0;
};

}  // namespace

std::string_view name(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::port_unavailable: return "port_unavailable";
    case Outcome::connection_failed: return "connection_failed";
    case Outcome::header_not_acknowledged: return "header_not_acknowledged";
    case Outcome::descriptor_not_acknowledged: return "descriptor_not_acknowledged";
    case Outcome::data_not_acknowledged: return "data_not_acknowledged";
    case Outcome::disconnect_not_acknowledged: return "disconnect_not_acknowledged";
    case Outcome::transfer_failed: return "transfer_failed";
    case Outcome::burn_failed: return "burn_failed";
    case Outcome::verify_failed: return "verify_failed";
    case Outcome::port_lost: return "port_lost";
    case Outcome::interrupted: return "interrupted";
  }
  return "interrupted";
}

std::string_view utc_text(WallClock::time_point t, TimeText& text) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  const int n = std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                              static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                              static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                              static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                              static_cast<int>(time.subseconds().count()));
  return {text.data(), n < 0 ? 0 : static_cast<std::size_t>(n)};
}

std::string_view trim_message(std::string_view text) {
  constexpr std::string_view blank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(blank);
  return text.substr(first, last - first + 1);
}

std::string_view format_record(const BoxRecord& r, RecordText& text) {
  Writer w(text);
  TimeText t{};
  w.raw("{");
  w.key("station");
  w.string_or_null(r.station);
  w.raw(",");
  w.key("operator");
  w.string_or_null(r.operator_);
  w.raw(",");
  w.key("port");
  w.string(r.port);
  w.raw(",");
  w.key("adapter");
  if (r.adapter == nullptr || !r.adapter->known) {
    w.raw("null");
  } else {
    w.raw("{");
    w.key("vendor_id");
    w.string_or_null(r.adapter->vendor_id.data());
    w.raw(",");
    w.key("product_id");
    w.string_or_null(r.adapter->product_id.data());
    w.raw(",");
    w.key("serial");
    w.string_or_null(r.adapter->serial.data());
    w.raw(",");
    w.key("path");
    w.string_or_null(r.adapter->path.data());
    w.raw("}");
  }
  w.raw(",");
  w.key("image");
  if (r.image == nullptr) {
    w.raw("null");
  } else {
    w.raw("{");
    w.key("path");
    w.string(r.image->path);
    w.raw(",");
    w.key("size");
    w.number(r.image->size);
    w.raw(",");
    w.key("sha256");
    w.string(r.image->sha256);
    w.raw(",");
    w.key("records");
    w.number(r.image->records);
    w.raw("}");
  }
  w.raw(",");
  w.key("box");
  w.number(r.box);
  w.raw(",");
  w.key("start");
  w.string(utc_text(r.start, t));
  w.raw(",");
  w.key("end");
  w.string(utc_text(r.end, t));
  w.raw(",");
  w.key("seconds");
  std::array<char, 32> seconds{};
  std::snprintf(seconds.data(), seconds.size(), "%.3f", r.seconds < 0 ? 0.0 : r.seconds);
  w.raw(seconds.data());
  w.raw(",");
  w.key("bytes_sent");
  w.number(r.bytes_sent);
  w.raw(",");
  w.key("failed_attempts");
  w.raw("{");
  w.key("connect");
  w.number(r.failed.connect);
  w.raw(",");
  w.key("header");
  w.number(r.failed.header);
  w.raw(",");
  w.key("descriptor");
  w.number(r.failed.descriptor);
  w.raw(",");
  w.key("data");
  w.number(r.failed.data);
  w.raw(",");
  w.key("disconnect");
  w.number(r.failed.disconnect);
  w.raw("}");
  w.raw(",");
  w.key("outcome");
  w.string(name(r.outcome));
  w.raw(",");
  w.key("message");
  w.string_or_null(r.message);
  w.raw(",");
  w.key("status");
  w.number(static_cast<std::uint64_t>(r.status));
  w.close_object();
  return w.finish();
}

}  // namespace stb::station
