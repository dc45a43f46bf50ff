# cmake --install: the package fnrt, for find_package(fnrt).
#
#   <prefix>/include/fnrt/<layer>/*.h, fnrt/*.h   the public headers (no internal/)
#   <prefix>/lib/libfnrt_<layer>.a                 one archive per layer
#   <prefix>/lib/cmake/fnrt/                       the package config, its version
#                                                  file, the targets fnrt::<layer>
#                                                  and fnrt::runtime, the libdw
#                                                  finder and the function rule
include(CMakePackageConfigHelpers)

set(FN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fnrt)
get_property(layers GLOBAL PROPERTY FN_LAYERS)
# The headers are the targets' file sets: every public header of src/fnrt/,
# at its path under src/ (no internal/, nor the program's own handler.h).
install(TARGETS ${layers} fnrt_runtime EXPORT fnrtTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT fnrtTargets NAMESPACE fnrt:: DESTINATION ${FN_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fnrtConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/fnrtConfig.cmake INSTALL_DESTINATION ${FN_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fnrtConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fnrtConfig.cmake ${PROJECT_BINARY_DIR}/fnrtConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/fnrtLibdw.cmake ${PROJECT_SOURCE_DIR}/cmake/function.cmake
        DESTINATION ${FN_PACKAGE_DIR})
