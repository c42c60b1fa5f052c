# Turns the WGSL files given in IN into one C++ source that defines
# shaders::find(name), so that the texts are part of the library.
#
# A line that reads exactly
#   // #include "NAME.wgsl"
# stands for the text of NAME.wgsl beside the file (a text that includes
# nothing itself), so that WGSL that several kernel modules share is
# written once.
string(REPLACE "|" ";" IN "${IN}")
set(directive "^// #include \"([a-z0-9_]+\\.wgsl)\"$")
set(body "")
set(table "")
foreach(f ${IN})
  get_filename_component(name ${f} NAME_WE)
  get_filename_component(dir ${f} DIRECTORY)
  file(READ ${f} text)
  file(STRINGS ${f} uses REGEX "${directive}")
  foreach(use ${uses})
    string(REGEX REPLACE "${directive}" "\\1" shared "${use}")
    if(NOT EXISTS ${dir}/${shared})
      message(FATAL_ERROR "${f}: ${shared} does not exist")
    endif()
    file(READ ${dir}/${shared} shared_text)
    if(shared_text MATCHES "\n// #include \"")
      message(FATAL_ERROR "${f}: ${shared} includes another text")
    endif()
    string(REPLACE "${use}\n" "${shared_text}" text "${text}")
  endforeach()
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "static const char k_${name}[] = {${hex}0};\n")
  string(APPEND table "    {\"${name}\", k_${name}, sizeof(k_${name}) - 1},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from shaders/*.wgsl; do not edit.\n#include \"shaders.h\"\n#include <cstring>\n\nnamespace shaders {\n${body}\nnamespace {\nstruct Entry { const char* name; const char* text; std::size_t len; };\nconst Entry kAll[] = {\n${table}    {nullptr, nullptr, 0},\n};\n}  // namespace\n\nstd::string_view find(std::string_view name) {\n  for (const Entry* e = kAll; e->name != nullptr; ++e)\n    if (name == e->name) return std::string_view(e->text, e->len);\n  return {};\n}\n\n}  // namespace shaders\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
