# find_package(VXCapture CONFIG): the crash capture library as the imported
# target VXCapture::vxcapture, which brings include/vxcapture.h and
# lib/libvxcapture.a of this package.
get_filename_component(_vxcapture_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(MSVC)
  set(VXCapture_FOUND FALSE)
  set(VXCapture_NOT_FOUND_MESSAGE "lib/libvxcapture.a is built with MinGW-w64; with MSVC compile "
    "${_vxcapture_prefix}/src/capture/capture_win.cpp into the program instead (see INTEGRATION.txt)")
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
