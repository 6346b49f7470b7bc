# Writes the dashboard page into a C++ header, so the program carries it:
#   cmake -DINPUT=dashboard.html -DOUTPUT=dashboard_page.h -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
  "// Made from web/dashboard.html when the program is built.\n"
  "#pragma once\n\n"
  "namespace stb::web {\n\n"
  "// The page's bytes and a 0 after them.\n"
  "inline constexpr unsigned char dashboard_bytes[] = {\n${bytes}0x00};\n\n"
  "}  // namespace stb::web\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
