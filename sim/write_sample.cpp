// write_sample: writes the sample image, for trying stbflash against stbsim
// (scripts/demo.sh) and for the examples in the README.
//
//   write_sample OUT.dnl
//
// The sample is a small image of three records of different lengths
// (numbers 0, 1, 2, count 3).

#include <cstdio>
#include <cstring>

#include "sim/image_builder.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: write_sample OUT.dnl\n");
    return argc == 2 ? 0 : 2;
  }
  const std::size_t sizes[] = {1024, 700, 93};
  if (!stb::sim::write_file(argv[1], stb::sim::image_bytes(stb::sim::numbered_image(3, sizes)))) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
