# How a function executable is built and shipped: the rule of hello-function,
# and of any function built on the runtime, in this tree, through
# add_subdirectory or from the installed package (whose config includes this
# file).
#
#   fnrt_add_function(my-function main.cpp)   # the executable, linked with fnrt::runtime
#   fnrt_add_function_archive(my-function)    # target my-function-zip: my-function.zip
#
# fnrt_add_function_archive alone also makes a plain add_executable target a
# function.
#
#   enable_testing()
#   fnrt_add_test(my-function-test my_function_test.cpp)   # GoogleTest on fnrt/testing.h
#
# In a normal build a function is linked fully statically, so that it needs
# nothing of the machine it runs on but the kernel. FN_STATIC_EXECUTABLES
# decides; when it is not set, it is ON except in the sanitizer and fuzz builds
# of this tree (FN_SANITIZE, FN_FUZZ), whose runtimes need a dynamic link.

# fnrt_static_executables(<variable>): sets <variable> to whether this build
# makes static executables.
function(fnrt_static_executables variable)
  if(DEFINED FN_STATIC_EXECUTABLES)
    set(static ${FN_STATIC_EXECUTABLES})
  elseif(FN_SANITIZE OR FN_FUZZ)
    set(static OFF)
  else()
    set(static ON)
  endif()
  set(${variable} ${static} PARENT_SCOPE)
endfunction()

# fnrt_link_statically(<target>): links the executable with no shared library
# at all, when this build makes static executables. Position-independent: a
# static non-PIE executable registers its whole unwind table at start, and
# the first throw or stack walk then sorts every entry of it (about 2 ms);
# static-pie finds entries through the sorted table header instead. Marks
# the target FN_STATIC, which the fault library's link options read.
function(fnrt_link_statically target)
  fnrt_static_executables(static)
  if(static)
    target_link_options(${target} PRIVATE -static-pie)
    set_target_properties(${target} PROPERTIES FN_STATIC ON)
  endif()
endfunction()

# fnrt_build_optimised_by_default(<target>): with no build type (an empty
# CMAKE_BUILD_TYPE, so CMake's own flags hold no optimisation level at all),
# compiles the target's own sources as an optimised build with line tables:
# -O2 -g1 and NDEBUG, so asserts are off. Set on the target alone, never by
# changing the project's CMAKE_BUILD_TYPE; a build type the project sets, or an
# optimisation level in its CMAKE_CXX_FLAGS, is left to decide.
function(fnrt_build_optimised_by_default target)
  if(CMAKE_CXX_FLAGS MATCHES "(^| )-O")
    return()
  endif()
  set(no_build_type $<STREQUAL:$<CONFIG>,>)
  target_compile_options(${target} PRIVATE $<${no_build_type}:-O2>)
  target_compile_definitions(${target} PRIVATE $<${no_build_type}:NDEBUG>)
endfunction()

# fnrt_make_function(<target>): makes an executable target a function as
# fnrt_add_function does; done once however often it is called.
function(fnrt_make_function target)
  get_target_property(done ${target} FNRT_FUNCTION)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES FNRT_FUNCTION ON)
  target_link_libraries(${target} PRIVATE fnrt::runtime)
  # A fault's trace names the author's file and line in an optimised build
  # too: line tables (-g1) unless the build type keeps full debugging
  # information already.
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-g1>)
  fnrt_build_optimised_by_default(${target})
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--compress-debug-sections=zlib)
  fnrt_link_statically(${target})
endfunction()

# fnrt_add_function(<name> <source>...): a function executable, linked with
# fnrt::runtime (which brings every compile and link option the runtime
# needs) and statically; its own sources keep line tables in every build
# type and are optimised when no build type is given
# (fnrt_build_optimised_by_default), unused code and data are dropped at the
# link, and the line tables the
# traces are resolved with are kept compressed. It is written where the
# target's RUNTIME_OUTPUT_DIRECTORY says (by default the calling folder's
# build folder); more libraries are added with target_link_libraries as for
# any executable.
function(fnrt_add_function name)
  add_executable(${name} ${ARGN})
  fnrt_make_function(${name})
endfunction()

# fnrt_add_function_archive(<function target>): the deployable archive of a
# function. The target, made by fnrt_add_function or by add_executable, is
# made a function as fnrt_add_function makes one (static, linked with
# fnrt::runtime), and the target <function>-zip writes <function>.zip beside
# the executable, holding the executable at its root with its execute bit and
# nothing else: what a platform takes. Call it after the executable's
# RUNTIME_OUTPUT_DIRECTORY, if any, is set.
function(fnrt_add_function_archive function)
  fnrt_make_function(${function})
  get_target_property(directory ${function} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT directory)
    get_target_property(directory ${function} BINARY_DIR)
  endif()
  set(archive_file ${directory}/${function}.zip)
  add_custom_command(
    OUTPUT ${archive_file}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive_file}
    COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:${function}>
            ${CMAKE_COMMAND} -E tar cf ${archive_file} --format=zip $<TARGET_FILE_NAME:${function}>
    DEPENDS ${function}
    COMMENT "Packaging ${function} into ${function}.zip"
    VERBATIM)
  add_custom_target(${function}-zip DEPENDS ${archive_file})
endfunction()

# fnrt_add_test(<name> <source>...): a GoogleTest executable of a function's
# tests on the in-process harness (fnrt/testing.h), linked with fnrt::runtime
# and GoogleTest's main, its sources compiled as a function's are (the
# runtime's options through the target, line tables in every build type so
# that a fault's trace names the test's files and lines, optimised when no
# build type is given), and its cases registered with CTest one by one by
# test discovery once it is built. GoogleTest is looked up on the first call,
# so a project that adds no test needs none; for ctest to run the cases, the
# project calls enable_testing() (or include(CTest)) in the same folder.
function(fnrt_add_test name)
  if(NOT TARGET GTest::gtest_main)
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE fnrt::runtime GTest::gtest_main)
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-g1>)
  fnrt_build_optimised_by_default(${name})
  gtest_discover_tests(${name})
endfunction()
