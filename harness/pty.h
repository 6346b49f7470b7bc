// Pseudo-terminals: the one way this project opens a fresh one to play the
// far end of a serial line, and the one way it sets a terminal raw. The
// master is the far end; path() names the slave, the "port" a program under
// test opens.
#pragma once

#include <string>

namespace stb::harness {

// What becomes of the slave once the pseudo-terminal is open.
enum class Slave {
  untouched,  // never opened here: the master reports no hang-up at all
  touched,    // opened once and closed: the master reports a hang-up until a
              // program opens it, and again once that program closes it
  held,       // held open here: the master never sees a hang-up while the
              // program comes and goes, as with a real cable
};

struct PtyOptions {
  bool nonblocking = false;  // the master's reads and writes
  // Raw from the start (no echo, no translation, no carrier to wait for),
  // set from the master before any program opens the slave.
  bool raw = true;
  Slave slave = Slave::untouched;
};

// The far end as a simulated box holds it: raw before the host comes, so
// that nothing the box sends is echoed or translated; the slave touched, so
// that the master reports a hang-up until the host opens the port and again
// once it closes it, which is how the box tells.
inline constexpr PtyOptions box_end{.nonblocking = true, .raw = true, .slave = Slave::touched};

// The open descriptors, each the caller's to close.
struct PtyEnds {
  int master = -1;
  int held_slave = -1;  // Slave::held only
  std::string path;
};

// Sets an open terminal (a pseudo-terminal's either end, a serial port) raw:
// no echo, no translation, no signals; 8N1 with no flow control; no carrier
// to wait for or hang up on; reads that return as soon as a byte is there.
// `baud`, when not 0, sets both speeds as well (9600 to 230400). False, with
// errno, when the terminal refuses or the speed is not one of those.
bool make_raw(int fd, unsigned baud = 0);

// Opens a fresh pseudo-terminal as `options` say. On failure: false, nothing
// left open, and `error` names the call that failed and why.
bool open_pty(const PtyOptions& options, PtyEnds& ends, std::string& error);

// The far end of a fresh pseudo-terminal, owned: where a unit test plays the
// box by hand against a serial port opened on path() (which sets the line up
// itself: the pseudo-terminal is left as it comes).
class PtyMaster {
 public:
  PtyMaster();
  ~PtyMaster() { close(); }
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // Empty when no pseudo-terminal could be had.
  [[nodiscard]] const char* path() const { return ends_.path.c_str(); }
  [[nodiscard]] int fd() const { return ends_.master; }
  // Hangs up on the serial side.
  void close();

 private:
  PtyEnds ends_;
};

}  // namespace stb::harness
