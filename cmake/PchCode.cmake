# The code of a precompiled header, compiled once (clang's -fpch-codegen).
#
# Without it every translation unit that includes the header compiles its own copy of each inline
# function and template instance the header holds and the unit uses (the JSON parser, the format
# library, the coroutine machinery of Asio, GoogleTest's helpers), and the linker keeps one. With
# it the header's build writes them into the precompiled header, they are compiled once into an
# object of their own, and the units only call them.
#
# That object holds every inline function of the headers, used or not; a few call what no library
# exports (private helpers of libstdc++, GoogleTest's char8_t printers, which nothing uses). It is
# compiled with a section per function, and the links that take it must drop unused sections
# (-Wl,--gc-sections).

# corvane_pch_code(target): `target`'s own precompiled header (target_precompile_headers, not
# REUSE_FROM) is built with its code; whatever links `target` (a library), or `target` itself (a
# program), links the object of that code. Units that reuse the header link it through `target`.
function(corvane_pch_code target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir)
  set(pch ${dir}/cmake_pch.hxx.pch)
  set(object ${dir}/cmake_pch_code.o)
  set_source_files_properties(${dir}/cmake_pch.hxx.cxx PROPERTIES COMPILE_OPTIONS -fpch-codegen)
  # The flags of the units that include the header (the sanitizers, the coverage, the debug lines).
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>"
            -ffunction-sections -fdata-sections -c ${pch} -o ${object}
    DEPENDS ${pch}
    COMMENT "Compiling the code of the precompiled header of ${target}"
    COMMAND_EXPAND_LISTS VERBATIM)
  # The object is made by a target of its own: made by `target`, it would wait for `target`'s
  # units, which wait for the header it is made from. The links that take it depend on the file.
  add_custom_target(${target}_pch_code DEPENDS ${object})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "STATIC_LIBRARY")
    target_link_libraries(${target} INTERFACE ${object})
  else()
    target_link_libraries(${target} PRIVATE ${object})
  endif()
endfunction()
