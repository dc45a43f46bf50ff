# The headers are included as "fnrt/<layer>/file.h", in this tree as once
# installed: the build tree's include folder names src/ as fnrt.
set(FN_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${FN_BUILD_INCLUDE_DIR})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src ${FN_BUILD_INCLUDE_DIR}/fnrt SYMBOLIC)

# fn_add_layer(<name> <dependency>...): one library per folder of src/, from
# every .cpp file in it and in its subfolders (internal/ among them); its
# headers are included as "fnrt/<name>/file.h". The library is fnrt::<name> in
# this tree (an alias) and in the installed package, and its archive file is
# libfnrt_<name>.a. C++20 goes with it to whoever links it.
function(fn_add_layer name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    # Through add_subdirectory the runtime is built with the including
    # project's build type; with none, optimised like a function.
    fnrt_build_optimised_by_default(${name})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} $<BUILD_INTERFACE:${FN_BUILD_INCLUDE_DIR}>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} ${scope} cxx_std_20)
  target_link_libraries(${name} ${scope} ${ARGN})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${name} OUTPUT_NAME fnrt_${name})
  add_library(fnrt::${name} ALIAS ${name})
  set_property(GLOBAL APPEND PROPERTY FN_LAYERS ${name})
endfunction()
