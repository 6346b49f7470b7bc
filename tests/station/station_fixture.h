// stbstation end to end, in the build under test (tests/support/host.h):
// simulated boxes on pseudo-terminals, the station run over them, its log
// read back as JSON.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/process.h"
#include "sim/box.h"
#include "sim/image_builder.h"
#include "station/sha256.h"
#include "tests/station/json.h"
#include "tests/support/fixture.h"

namespace stb::station {

using e2e::Host;
using e2e::host;
using e2e::Process;
using e2e::RunOptions;
using e2e::RunResult;
using e2e::three_records;
using e2e::with_faults;
using sim::Bytes;
using sim::Fault;
using sim::Phase;
using sim::Reply;
using test::Json;

// The hex SHA-256 of a byte buffer, which expect_common compares with a record's image.sha256. hex
// writes into the local DigestText, and a std::string is built from it before that buffer goes out
// of scope.
inline std::string hex_sha256(const Bytes& bytes) {
  DigestText t{};
  return std::string(hex(sha256(bytes), t));
}

// Each test makes boxes with add_box, gets their port names from port_of, runs stbstation with
// run, and then reads the log with records and each box's transcript with transcripts. TearDown
// stops every box first and only then drops the boxes and their ports.
class Station : public ::testing::Test {
 protected:
  // Every file a test writes goes into this temporary directory, so an empty path stops the test
  // before it starts.
  void SetUp() override { ASSERT_NE(dir_.path(), ""); }
  void TearDown() override {
    for (auto& box : boxes_) {
      box->stop();
    }
    boxes_.clear();
    ports_.clear();
  }

  std::string path(const std::string& name) const { return dir_.at(name); }

  // The file name is always fw.dnl, so a second call in one test overwrites the first image. A
  // failed write is reported but does not stop the test, and the path is returned anyway.
  std::string image_file(const Bytes& bytes) {
    const std::string p = path("fw.dnl");
    EXPECT_TRUE(sim::write_file(p, bytes));
    return p;
  }

  // A box on a fresh pseudo-terminal, already listening.
  sim::Box& add_box(sim::Settings settings = {}, bool start = true) {
    // Boxes are held through unique_ptr, so the reference returned here stays valid when later
    // calls grow boxes_.
    boxes_.push_back(std::make_unique<sim::Box>(std::move(settings)));
    sim::Box& box = *boxes_.back();
    EXPECT_TRUE(box.open_pty()) << box.error();
    // With start false the box has its pty but is not listening yet, and the test starts it
    // itself.
    if (start) {
      box.start();
    }
    return box;
  }

  // The box's port as the station of the build under test is given it.
  std::string port_of(const sim::Box& box) {
    // The Host::Port is kept in ports_ until TearDown rather than dropped here, and only its name
    // is returned.
    ports_.push_back(host().port(box.path(), "COM%d"));
    EXPECT_TRUE(ports_.back().ok()) << ports_.back().error();
    return ports_.back().name();
  }

  // The boxes' transcripts, once the station has ended.
  std::vector<sim::Transcript> transcripts() {
    std::vector<sim::Transcript> all;
    for (auto& box : boxes_) {
      // The boxes are waited for one after another, in the order add_box made them. So
      // transcripts()[i] belongs to the i-th box added and to the i-th port_of call made for it.
      all.push_back(box->wait_for(e2e::box_grace));
    }
    return all;
  }

  std::vector<std::string> station_command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = host().command(e2e::Program::stbstation);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  RunResult run(const std::vector<std::string>& args) { return host().run(e2e::Program::stbstation, args); }

  // Every line of the log parsed, by port; a line that is not JSON fails.
  std::map<std::string, std::vector<Json>> records(const std::string& log) {
    // The map is keyed by each record's "port" text, so ports come back sorted by name, while one
    // port's records keep the order of the file.
    std::map<std::string, std::vector<Json>> by_port;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      const auto json = test::parse_json(line);
      // A line that does not parse fails the test but is skipped, so the lines after it are still
      // read.
      if (!json) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      by_port[(*json)["port"].text].push_back(*json);
    }
    return by_port;
  }

  harness::TempDir dir_{"stbstation"};
  std::vector<std::unique_ptr<sim::Box>> boxes_;
  std::vector<Host::Port> ports_;
};

// Checks the parts of a record every download shares.
inline void expect_common(const Json& r, const std::string& image_path, const Bytes& image, std::size_t records) {
  // The keys are compared as an ordered list, so a record with the right keys in another order
  // fails.
  EXPECT_EQ(r.keys, (std::vector<std::string>{"id", "station", "operator", "port", "label", "adapter", "image", "box",
                                              "serial", "reflash", "start", "end", "seconds", "bytes_sent",
                                              "failed_attempts", "outcome", "message", "status"}));
  EXPECT_EQ(r["label"].text, r["port"].text) << "a port without a label of its own";
  EXPECT_TRUE(r["serial"].is_null()) << "no scan";
  EXPECT_EQ(r["station"].text, "bench-1");
  EXPECT_EQ(r["operator"].text, "Ann");
  EXPECT_TRUE(r["adapter"].is_null()) << "a pty has no adapter";
  EXPECT_EQ(r["image"]["path"].text, image_path);
  EXPECT_EQ(r["image"]["size"].number, static_cast<double>(image.size()));
  EXPECT_EQ(r["image"]["sha256"].text, hex_sha256(image));
  EXPECT_EQ(r["image"]["records"].number, static_cast<double>(records));
  // 24 characters is the fixed width of a time stamp with milliseconds and a trailing Z: 10 for
  // the date, 1 for T, 8 for the time, 4 for the milliseconds and 1 for Z. Because the width is
  // fixed, comparing two stamps as text, as the next check does, orders them by time.
  EXPECT_EQ(r["start"].text.size(), 24u);
  EXPECT_EQ(r["start"].text.back(), 'Z');
  EXPECT_LE(r["start"].text, r["end"].text);
}

struct Expected {
  std::string outcome;
  std::string message;
  int status = 1;
  // The indices follow the key order of failed_attempts. expect_record reads index 0 as connect
  // and index 4 as disconnect.
  std::array<int, 5> failed{};  // connect, header, descriptor, data, disconnect
};

inline void expect_record(const Json& r, const Expected& e) {
  EXPECT_EQ(r["outcome"].text, e.outcome);
  // An empty expected message means the record must hold JSON null, not an empty string.
  if (e.message.empty()) {
    EXPECT_TRUE(r["message"].is_null());
  } else {
    EXPECT_EQ(r["message"].text, e.message);
  }
  EXPECT_EQ(r["status"].number, e.status);
  const Json& f = r["failed_attempts"];
  EXPECT_EQ(f["connect"].number, e.failed[0]);
  EXPECT_EQ(f["header"].number, e.failed[1]);
  EXPECT_EQ(f["descriptor"].number, e.failed[2]);
  EXPECT_EQ(f["data"].number, e.failed[3]);
  EXPECT_EQ(f["disconnect"].number, e.failed[4]);
}

}  // namespace stb::station
