# Writes INPUT's bytes as a C++ array named NAME into OUTPUT (run with cmake -P), so data
# files link into programs that have no Qt resource system (the tools, the tests).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
# About 16 bytes a line keeps compilers and diffs happy.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${NAME_OF_SOURCE} by embed_bytes.cmake; do not edit.\n"
  "#include <cstddef>\n"
  "namespace tarvik::map::embedded {\n"
  "extern const unsigned char ${NAME}[];\n"
  "extern const std::size_t ${NAME}_size;\n"
  "const unsigned char ${NAME}[] = {\n${body}0};\n"
  "const std::size_t ${NAME}_size = ${size};\n"
  "}  // namespace tarvik::map::embedded\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
