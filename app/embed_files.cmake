# Writes a C++ source that holds files as byte arrays, with the key each one is served under.
# Usage: cmake -DBASE_DIR=<dir> -DFILES=<a;b;...> -DFUNCTION=<name> -DOUTPUT=<file.cpp> -P embed_files.cmake
# FILES are paths relative to BASE_DIR; a file's key is "/" followed by that path.
set(body "")
set(table "")
set(index 0)
foreach(rel IN LISTS FILES)
  file(READ "${BASE_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(8) const unsigned char file${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"/${rel}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(source "// Generated at build time from ${BASE_DIR}. Do not edit.\n#include \"app/embedded.hpp\"\n\nnamespace zorvik::app {\nnamespace {\n${body}\nconst EmbeddedFile files[] = {\n${table}    {{}, nullptr, 0},\n};\n}  // namespace\n\nstd::span<const EmbeddedFile> ${FUNCTION}() { return {files, ${index}}; }\n\n}  // namespace zorvik::app\n")
file(WRITE "${OUTPUT}.tmp" "${source}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
