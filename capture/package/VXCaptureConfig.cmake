# find_package(VXCapture CONFIG): the crash capture as imported targets that bring
# include/vxcapture.h:
#   VXCapture::vxcapture      lib/libvxcapture.a, the static library (MinGW-w64 only)
#   VXCapture::vxcapture_dll  bin/vxcapture.dll with its import library, for any
#                             Windows compiler (MSVC, clang-cl: lib/vxcapture.lib;
#                             MinGW: lib/libvxcapture_dll.a)
get_filename_component(_vxcapture_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET VXCapture::vxcapture_dll)
  add_library(VXCapture::vxcapture_dll SHARED IMPORTED)
  if(MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC")
    set(_vxcapture_implib "${_vxcapture_prefix}/lib/vxcapture.lib")
  else()
    set(_vxcapture_implib "${_vxcapture_prefix}/lib/libvxcapture_dll.a")
  endif()
  set_target_properties(VXCapture::vxcapture_dll PROPERTIES
    IMPORTED_LOCATION "${_vxcapture_prefix}/bin/vxcapture.dll"
    IMPORTED_IMPLIB "${_vxcapture_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_vxcapture_prefix}/include")
  unset(_vxcapture_implib)
endif()
if(MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC")
  # The static library is MinGW's: a program of Microsoft's ABI links the DLL.
  unset(_vxcapture_prefix)
  return()
endif()
if(NOT TARGET VXCapture::vxcapture)
  add_library(VXCapture::vxcapture STATIC IMPORTED)
  set_target_properties(VXCapture::vxcapture PROPERTIES
    IMPORTED_LOCATION "${_vxcapture_prefix}/lib/libvxcapture.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_vxcapture_prefix}/include"
    IMPORTED_LINK_INTERFACE_LANGUAGES CXX)
  # The library is C++: a project without C++ enabled links with the C driver,
  # which needs the C++ run-time named.
  get_property(_vxcapture_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT "CXX" IN_LIST _vxcapture_languages)
    set_property(TARGET VXCapture::vxcapture PROPERTY INTERFACE_LINK_LIBRARIES stdc++)
  endif()
  unset(_vxcapture_languages)
endif()
unset(_vxcapture_prefix)
