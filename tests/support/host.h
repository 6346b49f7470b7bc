// The build an end-to-end case runs against. Each case is written once and
// runs on both builds:
// - the Linux build, given the simulated box's pseudo-terminal by its path;
// - the Windows build under wine, given a COM port that wine maps onto the
//   box's pseudo-terminal (wine_ports.h). A Windows program writes its line
//   ends as CR LF when redirected; they are folded back into LF here, so the
//   cases compare the same console text; the bytes on the wire are compared
//   exactly.
// A test program picks its build by linking stb_host_posix or stb_host_wine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness/process.h"

namespace stb::e2e {

class ComPort;

enum class Program { stbflash, stbstation };

class Host {
 public:
  enum class Build { posix, wine };
  struct Programs {
    std::string stbflash;
    std::string stbstation;
    std::string wine;  // the wine program, for the Windows build
  };

  Host(Build build, Programs programs) : build_(build), programs_(std::move(programs)) {}

  [[nodiscard]] Build build() const { return build_; }
  [[nodiscard]] bool wine() const { return build_ == Build::wine; }

  // A device as the program is given it: its path, or under wine a COM port
  // mapped onto it for as long as the Port lives.
  class Port {
   public:
    Port();
    ~Port();
    Port(Port&&) noexcept;
    Port& operator=(Port&&) noexcept;
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

   private:
    friend class Host;
    std::string name_;
    std::string error_;
    std::unique_ptr<ComPort> com_;
  };
  // Under wine the port is COM`number` (0: a number no other live case
  // takes), named after `format` ("com%d", "COM%d", "\\.\COM%d").
  [[nodiscard]] Port port(const std::string& device, const char* format = "com%d", int number = 0) const;
  // A name no port of this build has.
  [[nodiscard]] std::string absent_port() const;
  // A file's path as the program takes it.
  [[nodiscard]] std::string file(const std::string& path) const;

  [[nodiscard]] std::vector<std::string> command(Program program) const;
  // Runs the program to its end, its line ends folded.
  harness::RunResult run(Program program, const std::vector<std::string>& args,
                         const harness::RunOptions& options = {}) const;
  // CR LF back into LF in both streams of a run of the Windows build.
  void fold_line_ends(harness::RunResult& result) const;

 private:
  Build build_;
  Programs programs_;
};

// The build this test program runs its cases against.
const Host& host();

}  // namespace stb::e2e
