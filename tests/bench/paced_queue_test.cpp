// How one direction of the event loop's line paces bytes that are taken and
// delivered in time slices, and how the scripted box follows the host.
#include "bench/paced_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/scripted_box.h"

namespace stb::bench {
namespace {

constexpr std::int64_t ms = 1'000'000;

// A writer that always has bytes, served by a loop that takes and delivers
// every `slice` ns: returns the time each byte was delivered.
std::vector<std::int64_t> sliced(PacedQueue& q, std::size_t total, std::int64_t slice) {
  std::vector<std::uint8_t> source(PacedQueue::capacity, 0x5A);
  std::vector<std::int64_t> delivered;
  std::size_t handed = 0;
  for (std::int64_t now = 0; delivered.size() < total; now += slice) {
    while (!q.due(now).empty()) {
      const std::size_t n = q.due(now).size();
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_LE(q.due_time(i), now);
        delivered.push_back(q.due_time(i));
      }
      q.pop(n);
    }
    const std::size_t want = std::min(q.may_take(), total - handed);
    handed += q.take(std::span(source).first(want), now);
  }
  return delivered;
}

TEST(PacedQueue, SlicesOfTakingKeepTheLineBusyAtExactlyItsRate) {
  for (const bool stepped : {false, true}) {
    for (const std::int64_t slice : {ms / 10, 2 * ms, 50 * ms}) {
      SCOPED_TRACE(std::to_string(slice) + (stepped ? " stepped" : " continuous"));
      PacedQueue q(115200, 0, stepped);
      const auto delivered = sliced(q, 11'520, slice);
      // Each byte is due one byte time after the one before it, however
      // coarse the slices: the line never waits for the loop.
      for (std::size_t i = 0; i < delivered.size(); ++i) {
        const auto stop_bit_ends = (static_cast<std::int64_t>(i + 1) * 10'000'000'000 + 115199) / 115200;
        ASSERT_EQ(delivered[i], stop_bit_ends);
      }
      EXPECT_EQ(delivered.back(), 1'000 * ms);
    }
  }
}

TEST(PacedQueue, TheDrainDecidesWhenRoomIsOffered) {
  const std::vector<std::uint8_t> full(PacedQueue::capacity, 1);
  PacedQueue continuous(115200, 0, false);
  PacedQueue stepped(115200, 0, true);
  for (PacedQueue* q : {&continuous, &stepped}) {
    EXPECT_EQ(q->take(full, 0), PacedQueue::capacity);
    EXPECT_EQ(q->may_take(), 0U);
  }
  // Continuous: room as soon as one byte has gone; stepped: once half has.
  EXPECT_EQ(continuous.room_at(0), continuous.due_time(0));
  EXPECT_EQ(stepped.room_at(0), stepped.due_time(PacedQueue::capacity / 2 - 1));
  continuous.pop(1);
  stepped.pop(PacedQueue::capacity / 2 - 1);
  EXPECT_EQ(continuous.may_take(), 1U);
  EXPECT_EQ(stepped.may_take(), 0U);
  stepped.pop(1);
  EXPECT_EQ(stepped.may_take(), PacedQueue::capacity / 2);
  // What does not fit is not taken.
  EXPECT_EQ(stepped.take(full, 0), PacedQueue::capacity / 2);
}

TEST(PacedQueue, SilenceEarnsNoCreditAndLatencyDelaysOnlyTheFarEnd) {
  PacedQueue q(115200, 3 * ms, false);
  const std::vector<std::uint8_t> one{7};
  q.take(one, 0);
  EXPECT_EQ(q.line_free_ns(), 86'806);
  EXPECT_EQ(q.next_due(), 3 * ms + 86'806);
  EXPECT_TRUE(q.due(3 * ms).empty());
  EXPECT_EQ(q.due(3 * ms + 86'806).size(), 1U);
  q.pop(1);
  EXPECT_EQ(q.next_due(), PacedQueue::never);
  q.take(one, 100 * ms);  // long after the line went idle
  EXPECT_EQ(q.next_due(), 103 * ms + 86'806);
}

// The healthy host's bytes for a small image, and the box's answers.
struct Conversation {
  sim::Image image = [] {
    const std::size_t sizes[] = {300, 17};
    return sim::numbered_image(2, sizes);
  }();
  HostScript script{image};
};

std::string answers_to(ScriptedBox& box, const sim::Bytes& bytes, std::size_t piece) {
  std::string answers;
  for (std::size_t at = 0; at < bytes.size();) {
    std::string_view answer;
    const std::size_t n = std::min(piece, bytes.size() - at);
    at += box.receive(std::span(bytes).subspan(at, n), answer);
    answers += answer;
  }
  return answers;
}

TEST(ScriptedBox, AnswersEachBlockOfTheHealthyDownloadWhenItsLastByteArrives) {
  Conversation c;
  EXPECT_EQ(c.script.answers(),
            "2NXT32ACK3"                // the host's 2ACK3; the image header
            "2ACK32ACK32ACK32ACK3"      // two descriptors and records
            "2ACK32DLD32DBD32DVD3");    // 2DIS3
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.script.bytes().size()}) {
    SCOPED_TRACE(piece);
    ScriptedBox box(c.script);
    EXPECT_EQ(answers_to(box, c.script.bytes(), piece), c.script.answers());
    EXPECT_TRUE(box.completed());
    EXPECT_EQ(box.left_in_block(), 0U);
  }
  // An answer comes only with the block's last byte.
  ScriptedBox box(c.script);
  std::string_view answer;
  EXPECT_EQ(box.receive(std::span(c.script.bytes()).first(4), answer), 4U);
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(box.left_in_block(), 1U);
  EXPECT_EQ(box.receive(std::span(c.script.bytes()).subspan(4, 10), answer), 1U);  // not past the block
  EXPECT_EQ(answer, "2NXT3");
}

TEST(ScriptedBox, TheFirstByteAmissEndsTheDownloadAndSaysWhere) {
  Conversation c;
  const struct {
    const char* what;
    std::size_t at;  // the byte changed; the whole script plus one byte when past the end
    const char* problem;
  } cases[] = {
      {"the host's first word", 1, "byte 1 of the download is 0x42, expected 0x41"},
      {"a record's header", 44, "byte 44 of the download is 0x42, expected 0x5a"},
      {"a byte after the last report", c.script.bytes().size(), "byte 0x42 after the last report"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    sim::Bytes bytes = c.script.bytes();
    const bool within = k.at < bytes.size();
    if (within) {
      bytes[k.at] = 0x42;
    } else {
      bytes.push_back(0x42);
    }
    ScriptedBox box(c.script);
    const std::string answers = answers_to(box, bytes, 64);
    EXPECT_FALSE(box.completed());
    EXPECT_EQ(box.problem(), k.problem);
    EXPECT_EQ(box.left_in_block(), 0U);
    // Nothing is answered from the faulty block on.
    if (within) {
      EXPECT_EQ(answers, c.script.answers().substr(0, answers.size()));
      EXPECT_LT(answers.size(), c.script.answers().size());
    }
  }
}

}  // namespace
}  // namespace stb::bench
