// The phases of a download. Each phase that meets a failure prints its
// message where it meets it, notes where the download stopped in the run's
// state and reports the failure upward as `false`; the caller turns that into
// the exit status.

#include <cstdarg>
#include <cstdio>

#include "protocol/download.h"

namespace stb::protocol {
namespace {

using link::token_matches;

// Runs attempts until one succeeds (true) or the counter of failed attempts,
// reset here to 0, reaches the limit (false). Each attempt sees the counter
// before its increment, which is what the retry messages show. Nothing else
// happens between attempts: no pause, no flush; the only waiting is in the
// port's reads.
template <typename Attempt>
bool run_exchange(Session& s, Exchange exchange, std::uint32_t index, Attempt&& attempt) {
  std::uint8_t& retries = s.state.retries;
  retries = 0;
  s.observer.begins(exchange, index);
  for (;;) {
    if (attempt()) {
      s.observer.confirmed(exchange);
      return true;
    }
    s.observer.attempt_failed(exchange);
    ++retries;
    if (retries >= retry_limit) {
      return false;
    }
  }
}

// Formats one message into a fixed buffer; messages are short.
class Text {
 public:
  [[gnu::format(printf, 2, 3)]] explicit Text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer_.data(), buffer_.size(), format, args);
    va_end(args);
    length_ = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), buffer_.size() - 1);
  }
  operator std::string_view() const { return {buffer_.data(), length_}; }

 private:
  std::array<char, 160> buffer_{};
  std::size_t length_ = 0;
};

// Prints a message that shows the reply buffer.
void print_reply(Console& console, const char* format, const link::ReplyBuffer& reply) {
  ReplyText text{};
  console.out(Text(format, format_reply(reply, text).data()));
}

// Every byte the phases send goes through here, so the observer sees it.
// A block (header, descriptor, a whole record) is handed to the port in one
// write; the port takes it as fast as the line drains.
void send(Session& s, Exchange exchange, std::span<const std::uint8_t> bytes) {
  s.port.write(bytes);
  s.observer.sent(exchange, bytes.size());
}

void send(Session& s, Exchange exchange, std::string_view token) {
  link::send_token(s.port, token);
  s.observer.sent(exchange, token.size());
}

// Phases 2, 3 and 4 share the shape of an attempt: send the block, expect
// "2ACK3", answer "2NXT3". Anything else the box says costs the attempt
// silently; only a failed read is reported.
template <typename Block, typename OnReadFailed>
bool send_and_confirm(Session& s, Exchange exchange, std::uint32_t index, Block&& block,
                      OnReadFailed&& on_read_failed) {
  return run_exchange(s, exchange, index, [&] {
    send(s, exchange, block());
    if (!link::read_token(s.port, s.state.reply).good) {
      on_read_failed();
      return false;
    }
    if (!token_matches(s.state.reply, link::token_ack)) {
      return false;
    }
    send(s, exchange, link::token_nxt);
    return true;
  });
}

bool fail(Session& s, Failure failure, std::string_view text) {
  s.state.failure = failure;
  s.console.err(text);
  return false;
}

bool fail(Session& s, Failure failure) { return fail(s, failure, message(failure)); }

bool fail(Session& s, image::Error error) { return fail(s, Failure::image, image::message(error)); }

}  // namespace

bool connect(Session& s) {
  RunState& b = s.state;
  const bool connected = run_exchange(s, Exchange::connect, 0, [&] {
    if (!link::read_token(s.port, b.reply).good) {
      print_reply(s.console, "\n 1-2) error = %s", b.reply);
      s.console.out(Text("\n 1-6) retry = %d\n", b.retries));
      return false;
    }
    if (!token_matches(b.reply, link::token_qxi)) {
      print_reply(s.console, "\n 1-1) error = %s", b.reply);
      send(s, Exchange::connect, link::token_err);
      s.console.out(Text("\n 1-6) retry = %d\n", b.retries));
      return false;
    }
    // The box's opening word is accepted; it must close the handshake.
    // A failure from here on starts the next attempt without the retry
    // message, waiting for a fresh opening word.
    send(s, Exchange::connect, link::token_ack);
    s.observer.answered();
    if (!link::read_token(s.port, b.reply).good) {
      print_reply(s.console, "\n 1-5) error = %s", b.reply);
      return false;
    }
    if (!token_matches(b.reply, link::token_nxt)) {
      send(s, Exchange::connect, link::token_err);
      return false;
    }
    return true;
  });
  return connected || fail(s, Failure::connection);
}

bool transfer_image(Session& s) {
  RunState& b = s.state;

  const image::FileHeaderRead file_header = image::read_file_header(s.image, b.header);
  if (file_header.error != image::Error::none) {
    return fail(s, file_header.error);
  }
  b.packet_count = file_header.packet_count;

  // Phase 2: the image header, exactly as it stands in the file.
  if (!send_and_confirm(
          s, Exchange::header, 0, [&] { return std::span<const std::uint8_t>(b.header); },
          [&] { print_reply(s.console, "\n 2-3) read ack error = %s", b.reply); })) {
    return fail(s, Failure::header);
  }

  // The packet loop: it has no count of its own and ends with the image.
  for (std::uint32_t index = 0;; ++index) {
    const image::PacketHeaderRead packet = image::read_packet_header(s.image, b.packet_header);
    if (packet.error != image::Error::none) {
      return fail(s, packet.error);
    }
    if (packet.end) {
      return true;
    }
    b.packet_number = packet.number;
    b.payload_length = packet.payload_length;

    // Phase 3: the record's descriptor, built over the header buffer.
    build_data_header(b.packet_header, b.header);
    if (!send_and_confirm(
            s, Exchange::descriptor, index, [&] { return std::span<const std::uint8_t>(b.header); },
            [&] { s.console.out(Text("\n 3-3) DN_DATA_HEADER no data (%d)", b.retries)); })) {
      return fail(s, Failure::descriptor);
    }

    // Phase 4: the record itself. It is read once; a repeated attempt
    // resends it from the transmit buffer.
    const image::Error body = image::read_packet_body(s.image, b.packet_header, b.payload_length, b.transmit);
    if (body != image::Error::none) {
      return fail(s, body);
    }
    s.console.out(Text("\r\t Program Downloading %3d%% ... ", progress_percent(b.packet_number, b.packet_count)));
    const auto record = std::span<const std::uint8_t>(b.transmit).first(image::record_size(b.payload_length));
    if (!send_and_confirm(
            s, Exchange::data, index, [&] { return record; },
            [&] { print_reply(s.console, "\n 4-3) no ack (%s)", b.reply); })) {
      return fail(s, Failure::data);
    }
  }
}

bool disconnect(Session& s) {
  RunState& b = s.state;
  // The box's acknowledgement of the disconnect is not answered.
  const bool done = run_exchange(s, Exchange::disconnect, 0, [&] {
    send(s, Exchange::disconnect, link::token_dis);
    return link::read_token(s.port, b.reply).good && token_matches(b.reply, link::token_ack);
  });
  return done || fail(s, Failure::disconnect);
}

bool await_completion(Session& s) {
  struct Stage {
    std::string_view token;
    std::string_view next;  // printed after "done"
    Failure failure;
    Report report;
  };
  static constexpr std::array<Stage, 3> stages{{
      {link::token_dld, "\n\t Flash Burning ... ", Failure::transfer, Report::downloaded},
      {link::token_dbd, "\n\t Program Verifying ... ", Failure::burn, Report::burnt},
      {link::token_dvd, "", Failure::verify, Report::verified},
  }};
  for (const Stage& stage : stages) {
    // Burning and verifying take as long as they take: a read that times
    // out is simply repeated. Only a port that has gone away ends the wait.
    for (;;) {
      const link::TokenRead r = link::read_token(s.port, s.state.reply);
      if (r.good) {
        break;
      }
      if (r.lost) {
        return fail(s, Failure::port_lost);
      }
    }
    if (!token_matches(s.state.reply, stage.token)) {
      // The box's own verdict is reported on standard output.
      s.state.failure = stage.failure;
      s.console.out(message(stage.failure));
      return false;
    }
    s.observer.reported(stage.report);
    s.console.out("done");
    if (!stage.next.empty()) {
      s.console.out(stage.next);
    }
  }
  return true;
}

bool download(Session& s) {
  const bool verified = connect(s) && transfer_image(s) && disconnect(s) && await_completion(s);
  s.observer.stopped(s.state.failure);
  return verified;
}

std::string_view message(Failure failure) {
  switch (failure) {
    case Failure::connection:
      return "\n\tThe connetion failed.\n";
    case Failure::header:
      return "\n\tThe stb does not respond.\n";
    case Failure::descriptor:
      return "\n\tThe stb don't respond.\n";
    case Failure::data:
    case Failure::disconnect:
      return "\n\tConnection aborted due to communication problems.!\n";
    case Failure::transfer:
      return "\n\t 6-2) firmware transferring failed";
    case Failure::burn:
      return "\n\t 6-4) flash burning failed";
    case Failure::verify:
      return "\n\t 6-6) flash verifying failed";
    case Failure::port_lost:
      return "\n\tThe serial port was disconnected.\n";
    case Failure::none:
    case Failure::image:
      break;
  }
  return {};
}

}  // namespace stb::protocol
