# Turns the system's media-types table (/etc/mime.types of Debian's media-types package) into a
# sorted C++ table of extension -> MIME type, compiled into the program.
#
# Included from CMakeLists.txt it defines corvane_mime_table(); run as a script (cmake -P) with
# MIME_TYPES_FILE and MIME_OUTPUT it writes the generated source file.
#
# Extensions are lower-cased; one that holds a "." (such as "tm.json") is left out, since a name's
# extension is what follows its last "."; when two types claim an extension the first line wins.

function(corvane_mime_table target mime_types_file output)
  if(NOT EXISTS ${mime_types_file})
    message(FATAL_ERROR "${mime_types_file} is missing: install Debian's media-types package (scripts/setup.sh)")
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DMIME_TYPES_FILE=${mime_types_file} -DMIME_OUTPUT=${output}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${mime_types_file} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Building the MIME type table from ${mime_types_file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED MIME_OUTPUT)
  file(STRINGS ${MIME_TYPES_FILE} lines)
  set(rows "")
  set(index 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#" OR NOT line MATCHES "^([^ \t]+)[ \t]+(.+)$")
      continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "[ \t]+" ";" extensions "${CMAKE_MATCH_2}")
    foreach(ext IN LISTS extensions)
      if(ext STREQUAL "" OR ext MATCHES "[.\"\\\\]")
        continue()
      endif()
      string(TOLOWER "${ext}" ext)
      # "<ext> <line order> <type>": a blank sorts before every extension character, so the rows sort
      # by extension in byte order and, for one extension, in the order of the file.
      string(LENGTH "${index}" digits)
      math(EXPR pad "8 - ${digits}")
      string(REPEAT "0" ${pad} zeros)
      list(APPEND rows "${ext} ${zeros}${index} ${type}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  list(SORT rows COMPARE STRING CASE SENSITIVE)

  set(out "// Generated from ${MIME_TYPES_FILE} at build time; do not edit.\n")
  string(APPEND out "#include \"core/common/mime_table.hpp\"\n\nnamespace corvane {\nnamespace {\n\n")
  string(APPEND out "constexpr MimeEntry TABLE[] = {\n")
  set(previous "")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "^([^ ]+) [0-9]+ (.+)$" matched "${row}")
    if(CMAKE_MATCH_1 STREQUAL previous)
      continue()
    endif()
    set(previous "${CMAKE_MATCH_1}")
    string(APPEND out "    {\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\"},\n")
  endforeach()
  string(APPEND out "};\n\n}  // namespace\n\nconst std::span<const MimeEntry> kMimeTable{TABLE};\n\n}  // namespace corvane\n")

  file(WRITE ${MIME_OUTPUT}.cvn-tmp "${out}")
  file(COPY_FILE ${MIME_OUTPUT}.cvn-tmp ${MIME_OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${MIME_OUTPUT}.cvn-tmp)
endif()
