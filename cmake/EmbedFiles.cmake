# Compiles every file under a folder into the program as a sorted table of WebFile entries.
#
# Included from CMakeLists.txt it defines corvane_embed_files(); run as a script (cmake -P) with
# EMBED_SOURCE_DIR and EMBED_OUTPUT it writes the generated source file.

#
# corvane_embed_files(target source_dir output [stamp]): with a stamp file (a folder filled at build
# time), the table is made again whenever the stamp changes; without one, whenever a file changes.
function(corvane_embed_files target source_dir output)
  if(ARGC GREATER 3)
    set(embedded ${ARGV3})
  else()
    file(GLOB_RECURSE embedded CONFIGURE_DEPENDS LIST_DIRECTORIES false ${source_dir}/*)
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DEMBED_SOURCE_DIR=${source_dir} -DEMBED_OUTPUT=${output}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${embedded} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding the files of ${source_dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_OUTPUT)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${EMBED_SOURCE_DIR} ${EMBED_SOURCE_DIR}/*)
  # Byte order of the paths, which the lookup's binary search relies on.
  list(SORT files COMPARE STRING CASE SENSITIVE)
  string(REPEAT "[0-9a-f]" 128 line_pattern)

  set(out "// Generated from the files of web/ at build time; do not edit.\n")
  string(APPEND out "#include \"server/web_files.hpp\"\n\nnamespace corvane {\nnamespace {\n\n")
  set(entries "")
  set(index 0)
  foreach(rel IN LISTS files)
    file(READ ${EMBED_SOURCE_DIR}/${rel} hex HEX)
    string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
    string(REPLACE "\n" "\"\n    \"" hex "${hex}")
    string(APPEND out "constexpr char file_${index}[] =\n    \"${hex}\";\n\n")
    string(REPLACE "\\" "\\\\" quoted "${rel}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    string(APPEND entries "    {\"${quoted}\", {file_${index}, sizeof(file_${index}) - 1}, content_type_for(\"${quoted}\")},\n")
    math(EXPR index "${index} + 1")
  endforeach()

  if(index EQUAL 0)
    string(APPEND out "}  // namespace\n\nconst std::span<const WebFile> BUILTIN_WEB_FILES{};\n\n}  // namespace corvane\n")
  else()
    string(APPEND out "constexpr WebFile TABLE[] = {\n${entries}};\n\n}  // namespace\n\n")
    string(APPEND out "const std::span<const WebFile> BUILTIN_WEB_FILES{TABLE};\n\n}  // namespace corvane\n")
  endif()

  file(WRITE ${EMBED_OUTPUT}.cvn-tmp "${out}")
  file(COPY_FILE ${EMBED_OUTPUT}.cvn-tmp ${EMBED_OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${EMBED_OUTPUT}.cvn-tmp)
endif()
