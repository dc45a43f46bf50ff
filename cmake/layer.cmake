# fnrt_add_layer(<layer> SOURCES <file>... HEADERS <file>... [DEPENDS <target>...]):
# the library of one layer, src/fnrt/<layer>/, target fnrt_<layer> (alias
# fnrt::<layer>, archive libfnrt_<layer>.a, fnrt::<layer> in the installed
# package). SOURCES are its .cpp files and its private internal/ headers;
# HEADERS its public headers, a file set whose base is src/, so that they are
# included as "fnrt/<layer>/file.h" from this tree as once installed, and
# installed along the same paths. C++20 goes with it to whoever links it.
function(fnrt_add_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;HEADERS;DEPENDS")
  set(target fnrt_${layer})
  add_library(${target} STATIC ${arg_SOURCES})
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}/src FILES ${arg_HEADERS})
  # Through add_subdirectory the runtime is built with the including
  # project's build type; with none, optimised like a function.
  fnrt_build_optimised_by_default(${target})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${arg_DEPENDS})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${layer})
  add_library(fnrt::${layer} ALIAS ${target})
  set_property(GLOBAL APPEND PROPERTY FN_LAYERS ${target})
endfunction()
