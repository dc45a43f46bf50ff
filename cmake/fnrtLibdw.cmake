# fnrt::libdw: the symbolizer's libdw, linked from its static archives in every
# build (a function executable is static). Which archives, and in which order,
# is what libdw's pkg-config file says a static link needs
# (pkg-config --static --libs libdw: libdw, then the libraries libdw and libelf
# read debugging information with); each is found as its .a file, and the
# thread library is Threads::Threads. Included by this project and by the
# installed package config, so that a project using the package finds the
# archives on its own machine.
if(NOT TARGET fnrt::libdw)
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
  pkg_check_modules(FNRT_LIBDW REQUIRED QUIET libdw)
  set(_fnrt_libdw_archives "")
  foreach(_fnrt_library IN LISTS FNRT_LIBDW_STATIC_LIBRARIES)
    if(_fnrt_library STREQUAL "pthread")
      set(_fnrt_archive Threads::Threads)
    else()
      string(MAKE_C_IDENTIFIER ${_fnrt_library} _fnrt_variable)
      find_library(FNRT_lib${_fnrt_variable}_a NAMES lib${_fnrt_library}.a HINTS ${FNRT_LIBDW_STATIC_LIBRARY_DIRS}
                   REQUIRED)
      set(_fnrt_archive ${FNRT_lib${_fnrt_variable}_a})
    endif()
    if(NOT _fnrt_archive IN_LIST _fnrt_libdw_archives)
      list(APPEND _fnrt_libdw_archives ${_fnrt_archive})
    endif()
  endforeach()
  add_library(fnrt::libdw INTERFACE IMPORTED)
  set_target_properties(fnrt::libdw PROPERTIES INTERFACE_LINK_LIBRARIES "${_fnrt_libdw_archives}")
  unset(_fnrt_libdw_archives)
  unset(_fnrt_library)
  unset(_fnrt_archive)
  unset(_fnrt_variable)
endif()
