// Why the operating system refused: the call that failed and the error it
// gave (errno on POSIX, GetLastError() on Windows). The port and the image
// file keep one, so a caller can tell a missing port from one held by
// another program or one this user may not open, without any text of its own.
#pragma once

namespace stb {

struct OsError {
  const char* call = nullptr;  // a string literal naming the call; null when nothing failed
  int code = 0;

  [[nodiscard]] bool failed() const { return call != nullptr; }
};

}  // namespace stb
