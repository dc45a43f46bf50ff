# How a function executable is built and shipped.
#
# In the normal build a function is linked fully statically, so that it needs
# nothing of the machine it runs on but the kernel. The sanitizer and fuzz
# builds stay dynamic, since their runtimes need it.
if(FN_SANITIZE OR FN_FUZZ)
  set(FN_STATIC_EXECUTABLES OFF)
else()
  set(FN_STATIC_EXECUTABLES ON)
endif()

# fn_link_statically(<target>): links the executable with no shared library at
# all, when this build makes static executables. Position-independent: a
# static non-PIE executable registers its whole unwind table at start, and
# the first throw or stack walk then sorts every entry of it (about 2 ms);
# static-pie finds entries through the sorted table header instead. Marks
# the target FN_STATIC, which the fault library's link options read.
function(fn_link_statically target)
  if(FN_STATIC_EXECUTABLES)
    target_link_options(${target} PRIVATE -static-pie)
    set_target_properties(${target} PROPERTIES FN_STATIC ON)
  endif()
endfunction()

# fn_add_function(<name> <source>... LIBRARIES <library>...): a function
# executable at the build root, linked statically.
function(fn_add_function name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  fn_link_statically(${name})
endfunction()

# fn_add_function_archive(<function target> <archive target>): the target
# <archive target> writes <build>/<function>.zip, which holds the executable at
# its root with its execute bit and nothing else: what a platform takes.
function(fn_add_function_archive function archive)
  set(archive_file ${CMAKE_BINARY_DIR}/${function}.zip)
  add_custom_command(
    OUTPUT ${archive_file}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive_file}
    COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:${function}>
            ${CMAKE_COMMAND} -E tar cf ${archive_file} --format=zip $<TARGET_FILE_NAME:${function}>
    DEPENDS ${function}
    COMMENT "Packaging ${function} into ${function}.zip"
    VERBATIM)
  add_custom_target(${archive} DEPENDS ${archive_file})
endfunction()
