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

# fnrt_add_layers(<map>): adds every layer of the layer map (src/fnrt/layers.txt:
# a layer, then the layers below it, one a line, from the ground up) in its
# order, and fails the configure when a layer's library links a layer the
# map does not put below it.
function(fnrt_add_layers map)
  file(STRINGS ${map} lines REGEX "^[a-z]")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map})
  set(layers "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " .*" "" layer "${line}")
    list(APPEND layers ${layer})
  endforeach()
  foreach(line IN LISTS lines)
    string(REPLACE " " ";" below "${line}")
    list(POP_FRONT below layer)
    add_subdirectory(${PROJECT_SOURCE_DIR}/src/fnrt/${layer})
    get_target_property(links fnrt_${layer} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^fnrt::" "" linked "${link}")
      if(linked IN_LIST layers AND NOT linked IN_LIST below)
        message(FATAL_ERROR "fnrt_${layer} links ${link}, which ${map} does not put below ${layer}")
      endif()
    endforeach()
  endforeach()
endfunction()
