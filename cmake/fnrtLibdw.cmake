# fnrt::libdw: the symbolizer's libdw, linked from its static archives in every
# build (a function executable is static): libdw, libelf and the compression
# libraries they read debugging information with, in that order. Included by
# this project and by the installed package config, so that a project using
# the package finds the archives on its own machine.
if(NOT TARGET fnrt::libdw)
  set(_fnrt_libdw_archives "")
  foreach(_fnrt_archive IN ITEMS libdw.a libelf.a libz.a liblzma.a libbz2.a)
    string(MAKE_C_IDENTIFIER ${_fnrt_archive} _fnrt_variable)
    find_library(FNRT_${_fnrt_variable} NAMES ${_fnrt_archive} REQUIRED)
    list(APPEND _fnrt_libdw_archives ${FNRT_${_fnrt_variable}})
  endforeach()
  add_library(fnrt::libdw INTERFACE IMPORTED)
  set_target_properties(fnrt::libdw PROPERTIES INTERFACE_LINK_LIBRARIES "${_fnrt_libdw_archives}")
  unset(_fnrt_libdw_archives)
  unset(_fnrt_archive)
  unset(_fnrt_variable)
endif()
