# fn_add_tests(<folder> <library>... [LABELS <label>...] [SLOW <name>...]):
# every tests/<folder>/*_test.cpp becomes its own test executable, linked
# against the given libraries and GoogleTest, and its cases are registered
# with CTest one by one. Their labels are LABELS (unit when none is given);
# the files named in SLOW (without .cpp) are labelled slow as well.
#
# The labels: unit (quick, in this process), process (starts the real
# executables), package (builds a function on the package), fuzz (the fuzz
# targets' runs) and slow (floods and long measurements, left out by
# ctest -LE slow).
function(fn_add_tests folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS;SLOW")
  set(labels ${arg_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  foreach(source IN LISTS test_sources)
    get_filename_component(name ${source} NAME_WE)
    set(target ${folder}_${name})
    add_executable(${target} ${source})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock GTest::gtest_main
                                            Threads::Threads)
    target_compile_definitions(${target} PRIVATE FN_BINARY_DIR="${PROJECT_BINARY_DIR}" FN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    set(these_labels ${labels})
    if(name IN_LIST arg_SLOW)
      list(APPEND these_labels slow)
    endif()
    # The labels are set on the discovered cases by a script that CTest reads
    # after the discovery's own (which names them in <target>_TESTS): a list
    # handed to the discovery as a property loses its semicolons.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${script} "if(${target}_TESTS)\n"
                         "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${these_labels}\")\n"
                         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endforeach()
endfunction()

# fn_add_test_function(<name> <source> NEEDED_BY <test target>...): a function
# built as hello-function is, beside it in the build directory, for the
# tests that start it.
function(fn_add_test_function name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "NEEDED_BY")
  fnrt_add_function(${name} ${source})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  foreach(test_target IN LISTS arg_NEEDED_BY)
    add_dependencies(${test_target} ${name})
  endforeach()
endfunction()
