# Turns the console's files into a C++ source, so that vaz-standin serves them from its own
# binary and needs no folder beside it. Run at build time by standin/CMakeLists.txt:
#   cmake -DOUTPUT=<file.cc> -DFILES="<a>|<b>|..." -P embed.cmake
# Each file becomes a byte array; kConsoleFiles lists them by file name (console_files.h).
if(NOT OUTPUT OR NOT FILES)
  message(FATAL_ERROR "embed.cmake needs OUTPUT and FILES")
endif()

string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Every byte as 0xNN, sixteen to a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "const unsigned char kFile${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Made at build time from standin/console/ by embed.cmake; do not edit.\n")
string(APPEND text "#include \"standin/console/console_files.h\"\n\n")
string(APPEND text "namespace corvane::standin {\nnamespace {\n\n${body}\n}  // namespace\n\n")
string(APPEND text "const ConsoleFile kConsoleFiles[] = {\n${table}};\n")
string(APPEND text "const size_t kConsoleFileCount = ${index};\n\n}  // namespace corvane::standin\n")

# Written only when it changed, so that an unchanged page rebuilds nothing.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
