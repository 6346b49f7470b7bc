// The POSIX image file keeps the call that failed and its error.

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "image/download_image.h"

namespace stb {
namespace {

TEST(ImageFile, KeepsWhyItCouldNotBeOpenedOrRead) {
  image::ImageFile missing;
  EXPECT_FALSE(missing.open("/tmp/no-such-folder-for-stb/image.dnl"));
  ASSERT_TRUE(missing.last_error().failed());
  EXPECT_STREQ(missing.last_error().call, "open");
  EXPECT_EQ(missing.last_error().code, ENOENT);

  // A folder given as the image opens, and then fails its first read.
  image::ImageFile folder;
  ASSERT_TRUE(folder.open("/"));
  EXPECT_FALSE(folder.last_error().failed());
  std::array<std::uint8_t, 14> header{};
  EXPECT_FALSE(folder.read(header).ok);
  ASSERT_TRUE(folder.last_error().failed());
  EXPECT_STREQ(folder.last_error().call, "read");
  EXPECT_EQ(folder.last_error().code, EISDIR);

  // A fresh open forgets the old cause.
  EXPECT_TRUE(folder.open("/"));
  EXPECT_FALSE(folder.last_error().failed());
}

}  // namespace
}  // namespace stb
