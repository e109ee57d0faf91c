# Writes a C++ source that holds files as byte arrays, with the key each one is served under.
# Usage: cmake -DBASE_DIR=<dir> [-DFILES=<a|b|...>] -DFUNCTION=<name> -DOUTPUT=<file.cpp>
#          -P embed_files.cmake
# FILES are paths relative to BASE_DIR, separated by "|"; without FILES, every file under BASE_DIR (a
# build output, whose names the build chooses). A file's key is "/" followed by its path.
# FUNCTION returns the files as std::span<const zorvik::app::EmbeddedAsset> (app/shell/ui_assets.hpp).
if(DEFINED FILES)
  string(REPLACE "|" ";" FILES "${FILES}")
else()
  file(GLOB_RECURSE FILES LIST_DIRECTORIES false RELATIVE "${BASE_DIR}" "${BASE_DIR}/*")
  list(SORT FILES)
endif()
set(body "")
set(table "")
set(index 0)
foreach(rel IN LISTS FILES)
  file(READ "${BASE_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(8) const unsigned char file${index}[] = {${bytes}0x00};\n")
  string(APPEND table "        {\"/${rel}\", std::string_view(reinterpret_cast<const char*>(file${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(source "// Generated at build time from ${BASE_DIR}. Do not edit.\n#include \"app/shell/ui_assets.hpp\"\n\nnamespace zorvik::app {\nnamespace {\n${body}}  // namespace\n\nstd::span<const EmbeddedAsset> ${FUNCTION}() {\n    static const EmbeddedAsset files[] = {\n${table}        {{}, {}},\n    };\n    return {files, ${index}};\n}\n\n}  // namespace zorvik::app\n")
file(WRITE "${OUTPUT}.tmp" "${source}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
