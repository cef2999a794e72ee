# The desk's Linux tools (vxsym, vxreport) as a Debian package, made by CPack:
#   cmake --preset release && cmake --build --preset release --target tools_deb
# gives build/release/vxcrashreport-tools_<version>_amd64.deb. Only a build
# without sanitizers makes one: an ASan/UBSan program is no program to hand out.
if(WIN32 OR VX_SANITIZE OR VX_FUZZ)
  return()
endif()

install(TARGETS vxsym vxreport RUNTIME DESTINATION bin COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vxcrashreport-tools)
set(CPACK_PACKAGE_VERSION ${VX_PRODUCT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane crash reports <${VX_SUPPORT_ADDRESS}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VXCrashReport's desk tools: vxsym writes symbol files, vxreport reads reports")
set(CPACK_PACKAGE_DESCRIPTION "vxsym writes the symbol files of Windows (PE) binaries built with -g into a
symbol store and strips them; vxreport reads, extracts and triages the report
archives (.vxc) that VXCrashReport sends.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE VX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT VX_DEB_ARCH)
  message(STATUS "dpkg not found: no Debian package of the tools")
  return()
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VX_DEB_ARCH})
set(VX_TOOLS_DEB ${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${VX_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The shared libraries (libLLVM-14, libdeflate, zlib, the C++ run-time) are read off
# the binaries by dpkg-shlibdeps. vxsym --strip runs a PE strip tool: the MinGW
# binutils first, llvm-objcopy-14 where they are missing (symbols/strip_tool.cpp).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vxreport loads libcurl (IMAP), libpq (a PostgreSQL store), SQLite (a store in a
# folder) and libcrypto (SHA-256, in libssl3) only when a command needs them, so
# dpkg-shlibdeps cannot read them off the binary. libcurl 7.85 is the first with
# CURLOPT_PROTOCOLS_STR.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libpq5, libsqlite3-0, libssl3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "binutils-mingw-w64-x86-64 | llvm-14, binutils-mingw-w64-i686 | llvm-14")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tools;/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackToolsConfig.cmake)
include(CPack)

# The package holds two programs: building them is enough, not the whole tree
# of tests and benchmarks that CPack's own `package` target would wait for.
add_custom_target(tools_deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CPACK_OUTPUT_CONFIG_FILE}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packing the Debian package of vxsym and vxreport"
  VERBATIM)
add_dependencies(tools_deb vxsym vxreport)
