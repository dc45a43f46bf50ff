# The headers are included as "fnrt/<layer>/file.h", in this tree as once
# installed: the build tree's include folder names src/ as fnrt.
set(FN_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${FN_BUILD_INCLUDE_DIR})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src ${FN_BUILD_INCLUDE_DIR}/fnrt SYMBOLIC)

# fn_add_layer(<name> <dependency>...): one library per folder of src/, from
# every .cpp file in it and in its subfolders (internal/ among them); its
# headers are included as "fnrt/<name>/file.h".
function(fn_add_layer name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${FN_BUILD_INCLUDE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${FN_BUILD_INCLUDE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
