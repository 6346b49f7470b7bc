/*
 * Checks the image reader on in-memory images built from file_header and record. The walk helper
 * calls the reader in the download's order: the file header, then each record's header and body,
 * until a clean end or the first defect. Each case then states the error met, how many records
 * were read whole and whether the end was clean. The other tests fix field values, the exact
 * record bytes placed in the transmit buffer, and the text of each defect's message.
 */
#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace stb {
namespace {

using image::Error;
using testing::file_header;
using testing::record;

// Outcome of one walk. error stays none unless a read reports a defect, and count keeps the packet
// count from the file header even when later reads fail.
struct Walk {
  Error error = Error::none;
  int records = 0;       // records read whole before the walk stopped
  bool ended = false;    // the image ended cleanly
  std::uint16_t count = 0;
};

// Walks an image the way the download does: header, then header and body of
// each record until the end or the first defect.
Walk walk(const std::string& file) {
  image::MemorySource source(testing::as_bytes(file));
  image::FileHeader header{};
  image::PacketHeader packet{};
  // Static, so every walk shares this one buffer and it still holds bytes from earlier walks; only
  // its leading bytes are compared below.
  static image::RecordBuffer transmit;
  Walk w;
  const image::FileHeaderRead h = image::read_file_header(source, header);
  w.count = h.packet_count;
  // The error is stored before returning so the caller learns which read stopped the walk; a file
  // header error leaves records at 0.
  if ((w.error = h.error) != Error::none) {
    return w;
  }
  for (;;) {
    const image::PacketHeaderRead p = image::read_packet_header(source, packet);
    if ((w.error = p.error) != Error::none) {
      return w;
    }
    // The end is checked before any body is read, so an end marker never has a body read for it.
    if (p.end) {
      w.ended = true;
      return w;
    }
    if ((w.error = image::read_packet_body(source, packet, p.payload_length, transmit)) != Error::none) {
      return w;
    }
    // The body read puts the whole record, packet header included, at the front of the buffer, so
    // the buffer must begin with the header just read.
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), transmit.begin()));
    ++w.records;
  }
}

TEST(ImageReader, ImagesGoodAndDefective) {
  const std::string two = file_header(2) + record(0, 5) + record(1, 300);
  std::string swapped = file_header(1);
  // Swapping the first two bytes breaks the header's magic, so the walk stops before any record.
  std::swap(swapped[0], swapped[1]);
  std::string bad_packet = file_header(2) + record(0, 5) + record(1, 5);
  // 14 skips the file header and 21 skips the first record, which has a 5-byte payload
  // (record_size(3) is 19). The byte changed is therefore the second byte of the second record, so
  // one record is read whole before its header is refused.
  bad_packet[14 + 21 + 1] = 'Y';
  std::string huge = record(0, 0);
  // Bytes 8 to 11 of a record carry its payload length, most significant first, as the case name
  // reads them. The record has no payload bytes, so only the length check can refuse it.
  huge[8] = '\xFF', huge[9] = '\xFF', huge[10] = '\xFF', huge[11] = '\xF0';

  struct Case {
    const char* name;
    std::string file;
    Error error;
    int records;
    bool ended;
  };
  // A header shorter than 14 bytes, empty or 13 bytes, is a read failure and not a format one.
  // Bytes left after the last record also fail as a read error, with both records already counted.
  const Case cases[] = {
      {"two records", two, Error::none, 2, true},
      {"header only", file_header(0), Error::none, 0, true},
      {"empty file", "", Error::file_read, 0, false},
      {"13 bytes", file_header(1).substr(0, 13), Error::file_read, 0, false},
      {"swapped magic", swapped, Error::file_header_format, 0, false},
      {"bad packet magic", bad_packet, Error::packet_header_format, 1, false},
      {"1 byte after the last record", two + "Z", Error::file_read, 2, false},
      {"11 bytes after the last record", two + record(2, 0).substr(0, 11), Error::file_read, 2, false},
      {"payload cut short", two + record(2, 10).substr(0, 20), Error::file_read, 2, false},
      {"trailer cut short", two + record(2, 10).substr(0, 25), Error::file_read, 2, false},
      {"L = 0", file_header(1) + record(0, 0), Error::none, 1, true},
      {"L = 65,520 fits", file_header(1) + record(0, 65520), Error::none, 1, true},
      {"L = 65,521 refused", file_header(1) + record(0, 65521), Error::packet_header_format, 0, false},
      {"L = 0xFFFFFFF0 refused", file_header(1) + huge, Error::packet_header_format, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(c.file);
    EXPECT_EQ(w.error, c.error);
    EXPECT_EQ(w.records, c.records);
    EXPECT_EQ(w.ended, c.ended);
  }
}

// Values with distinct high and low bytes, 0x0102 and 0xA0B1, make a byte-order mistake show in
// packet_count or number.
TEST(ImageReader, FieldsAndRecordLayout) {
  const std::string file = file_header(0x0102) + record(0xA0B1, 3, 'x');
  image::MemorySource source(testing::as_bytes(file));
  image::FileHeader header{};
  image::PacketHeader packet{};
  static image::RecordBuffer transmit;
  EXPECT_EQ(image::read_file_header(source, header).packet_count, 0x0102);
  EXPECT_EQ(testing::bytes(header), file.substr(0, 14));  // kept exactly as read
  const image::PacketHeaderRead p = image::read_packet_header(source, packet);
  EXPECT_EQ(p.number, 0xA0B1);
  EXPECT_EQ(p.payload_length, 3U);
  ASSERT_EQ(image::read_packet_body(source, packet, 3, transmit), Error::none);
  EXPECT_EQ(image::record_size(3), 19U);
  EXPECT_EQ(std::string(transmit.begin(), transmit.begin() + 19), file.substr(14));
  // The position at the file's end shows that the body read took exactly the 19-byte record and
  // nothing more.
  EXPECT_EQ(source.position(), file.size());
}

TEST(ImageReader, DefectsAreReportedInTheirOwnWords) {
  EXPECT_EQ(image::message(Error::file_read), "\n\tFile read error.\n");
  EXPECT_EQ(image::message(Error::file_header_format), "\n\tThe file header format is not correct.\n");
  EXPECT_EQ(image::message(Error::packet_header_format), "\n\tThe packet header format is not correct.\n");
}

}  // namespace
}  // namespace stb
