# Compiles one text file of the source tree into the program as a std::string_view constant.
#
# Included from CMakeLists.txt it defines corvane_embed_text(); run as a script (cmake -P) with
# EMBED_SOURCE, EMBED_SYMBOL and EMBED_OUTPUT it writes the generated source file.

# corvane_embed_text(target source output symbol): `symbol` becomes `const std::string_view
# corvane::<symbol>` holding the file's bytes, made again whenever the file changes.
function(corvane_embed_text target source output symbol)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DEMBED_SOURCE=${source} -DEMBED_SYMBOL=${symbol} -DEMBED_OUTPUT=${output}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${source} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding ${source}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_OUTPUT)
  file(READ ${EMBED_SOURCE} hex HEX)
  string(REPEAT "[0-9a-f]" 128 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REPLACE "\n" "\"\n    \"" hex "${hex}")
  get_filename_component(name ${EMBED_SOURCE} NAME)
  set(out "// Generated from ${name} at build time; do not edit.\n#include <string_view>\n\nnamespace corvane {\n")
  string(APPEND out "namespace {\n\nconstexpr char bytes[] =\n    \"${hex}\";\n\n}  // namespace\n\n")
  string(APPEND out "extern const std::string_view ${EMBED_SYMBOL};\n")
  string(APPEND out "const std::string_view ${EMBED_SYMBOL}{bytes, sizeof(bytes) - 1};\n\n}  // namespace corvane\n")
  file(WRITE ${EMBED_OUTPUT}.cvn-tmp "${out}")
  file(COPY_FILE ${EMBED_OUTPUT}.cvn-tmp ${EMBED_OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${EMBED_OUTPUT}.cvn-tmp)
endif()
