/*
 * Turns one download's BoxRecord into the single JSON line the log holds, with helpers for outcome
 * names, UTC timestamps and trimmed console messages. format_record writes the fields in a fixed
 * order through json::Writer, cutting each name with bounded and reading fixed char arrays up to
 * their terminator with field. A missing adapter or image becomes null. Both timestamps share one
 * TimeText buffer: each is passed to the writer before the next utc_text call overwrites it.
 */
#include "station/record.h"

#include <algorithm>
#include <cstdio>

#include "tools/common/json_writer.h"

namespace stb::station {
namespace {

// A name as the record holds it: its first `max_name_bytes`, not cut inside
// a character.
std::string_view bounded(std::string_view text) { return json::cut_utf8(text, max_name_bytes); }

// The text of a fixed field, up to its terminator if it has one.
template <std::size_t N>
std::string_view field(const std::array<char, N>& text) {
  // When the array holds no terminator, find returns end and the whole array is the text; a full
  // 8-byte vendor_id gives all 8 bytes.
  return {text.data(), static_cast<std::size_t>(std::find(text.begin(), text.end(), '\0') - text.begin())};
}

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
  // Reached only by a value outside the twelve enumerators, such as one cast from a stray byte,
  // which then reads as interrupted.
  return "interrupted";
}

std::string_view utc_text(WallClock::time_point t, TimeText& text) {
  using namespace std::chrono;
  // floor rather than truncation keeps times before 1970 correct: 1500 ms before the epoch floors
  // to day -1, leaving 86398500 ms, so the text is 1969-12-31T23:59:58.500Z.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  const int n = std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                              static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                              static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                              static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                              static_cast<int>(time.subseconds().count()));
  // A failed snprintf gives an empty view. A four-digit year fills 24 of the 32 bytes.
  return {text.data(), n < 0 ? 0 : static_cast<std::size_t>(n)};
}

std::string_view trim_message(std::string_view text) {
  constexpr std::string_view blank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blank);
  // An empty or all-blank message gives an empty view, which a record writes as null.
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(blank);
  // For "  Burn failed\r\n", first is 2 and last is 12, so the view is the 11 bytes "Burn failed".
  return text.substr(first, last - first + 1);
}

std::string_view format_record(const BoxRecord& r, RecordText& text) {
  json::Writer w(text);
  TimeText t{};
  w.begin_object();
  w.key("id").string_or_null(field(r.id));
  w.key("station").string_or_null(bounded(r.station));
  w.key("operator").string_or_null(bounded(r.operator_));
  w.key("port").string(bounded(r.port));
  // An empty label falls back to the port's name, so the label is empty only when the port is too.
  w.key("label").string(bounded(r.label.empty() ? r.port : r.label));
  w.key("adapter");
  // An adapter that is absent or not known, as on Windows or for a pty, is written as null rather
  // than as an object of empty strings.
  if (r.adapter == nullptr || !r.adapter->known) {
    w.null();
  } else {
    w.begin_object();
    // Unknown adapter fields are empty arrays and come out as null.
    w.key("vendor_id").string_or_null(bounded(field(r.adapter->vendor_id)));
    w.key("product_id").string_or_null(bounded(field(r.adapter->product_id)));
    w.key("serial").string_or_null(bounded(field(r.adapter->serial)));
    w.key("path").string_or_null(bounded(field(r.adapter->path)));
    w.end_object();
  }
  w.key("image");
  if (r.image == nullptr) {
    w.null();
  } else {
    w.begin_object();
    w.key("path").string(bounded(r.image->path));
    w.key("size").number(r.image->size);
    w.key("sha256").string(bounded(r.image->sha256));
    w.key("records").number(r.image->records);
    w.end_object();
  }
  w.key("box").number(r.box);
  w.key("serial").string_or_null(bounded(r.serial));
  w.key("reflash").boolean(r.reflash);
  w.key("start").string(utc_text(r.start, t));
  w.key("end").string(utc_text(r.end, t));
  // A negative duration is written as 0.000; otherwise it has three decimals.
  w.key("seconds").fixed(r.seconds < 0 ? 0.0 : r.seconds, 3);
  w.key("bytes_sent").number(r.bytes_sent);
  w.key("failed_attempts").begin_object();
  // Every exchange gets a key in exchange_names order, zero counts included, so each record has
  // the same set of keys.
  for (std::size_t i = 0; i < exchange_count; ++i) {
    w.key(exchange_names[i]).number(r.failed.by_exchange[i]);
  }
  w.end_object();
  w.key("outcome").string(name(r.outcome));
  w.key("message").string_or_null(bounded(r.message));
  w.key("status").number(r.status);
  w.end_object().line_end();
  // The text has room for every name at its longest, each byte escaped
  // six-fold, so this is never cut; were it, no part of a record is written.
  return w.ok() ? w.text() : std::string_view{};
}

}  // namespace stb::station
