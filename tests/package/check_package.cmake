# cmake -DZIP=... -DNAME=... -DWORK=... -DSOURCE=... -DCC=... -DEMULATOR=... [-DSYMBOLS_ZIP=... -DPYTHON=...]
#       -P check_package.cmake
# Unpacks the package as a product team would, then builds a small C program
# against it twice: with CMake exactly as INTEGRATION.txt shows it (its
# find_package and target_link_libraries lines, its CMAKE_PREFIX_PATH, and its
# line for the toolchain file added to a MinGW toolchain file as a team writes
# one, which keeps find_package inside its root), and with the flags pkg-config
# gives for vxcapture.pc. Runs both, and the package's vxreport.exe on a real
# report. With SYMBOLS_ZIP: the package's binaries are stripped and the
# symbols ZIP holds the symbol file of each, under the id each one carries.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/unpacked)
run(${CMAKE_COMMAND} -E chdir ${WORK}/unpacked ${CMAKE_COMMAND} -E tar xf ${ZIP})
set(prefix ${WORK}/unpacked/${NAME})

# The CMake road, taken line by line from the unpacked INTEGRATION.txt; the
# document's placeholder for the package folder becomes the unpacked one.
file(STRINGS ${prefix}/INTEGRATION.txt doc)
set(placeholder "<this folder>")
function(doc_line var regex what)
  foreach(line IN LISTS doc)
    if(line MATCHES "^  +(${regex})$")
      string(REPLACE "${placeholder}" "${prefix}" found "${CMAKE_MATCH_1}")
      set(${var} "${found}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "INTEGRATION.txt shows no ${what} (an indented line matching ${regex})")
endfunction()
doc_line(find_line "find_package\\(VXCapture .*\\)" "find_package line")
doc_line(link_line "target_link_libraries\\(your_program .*\\)" "target_link_libraries line")
doc_line(root_line "list\\(APPEND CMAKE_FIND_ROOT_PATH .*\\)" "line for the toolchain file")
doc_line(configure_line "cmake -DCMAKE_PREFIX_PATH=[^ ]+ .*" "cmake command line")
string(REPLACE "your_program" "consumer" link_line "${link_line}")
string(REGEX REPLACE "^cmake (-DCMAKE_PREFIX_PATH=[^ ]+) .*" "\\1" prefix_option "${configure_line}")

file(READ ${SOURCE}/tests/package/consumer/mingw-w64-toolchain.cmake toolchain)
file(WRITE ${WORK}/toolchain.cmake "${toolchain}\n# From the package's INTEGRATION.txt:\n${root_line}\n")
file(MAKE_DIRECTORY ${WORK}/project)
file(COPY ${SOURCE}/tests/package/consumer/main.c DESTINATION ${WORK}/project)
file(WRITE ${WORK}/project/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.16)\nproject(CaptureConsumer C)\n${find_line}\n"
  "add_executable(consumer main.c)\n${link_line}\n")
run(${CMAKE_COMMAND} -S ${WORK}/project -B ${WORK}/cmake -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE=${WORK}/toolchain.cmake ${prefix_option})
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
run(${EMULATOR} ${WORK}/cmake/consumer.exe)
message(STATUS "find_package consumer: ${out}")

# The same project through the DLL's imported target, run with the DLL and the helper beside it.
file(MAKE_DIRECTORY ${WORK}/project-dll)
file(COPY ${SOURCE}/tests/package/consumer/main.c DESTINATION ${WORK}/project-dll)
file(WRITE ${WORK}/project-dll/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.16)\nproject(CaptureConsumer C)\n${find_line}\n"
  "add_executable(consumer main.c)\ntarget_link_libraries(consumer PRIVATE VXCapture::vxcapture_dll)\n")
run(${CMAKE_COMMAND} -S ${WORK}/project-dll -B ${WORK}/cmake-dll -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE=${WORK}/toolchain.cmake ${prefix_option})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-dll)
file(COPY ${prefix}/bin/vxcapture.dll ${prefix}/bin/VXCrashHandler.exe DESTINATION ${WORK}/cmake-dll)
run(${EMULATOR} ${WORK}/cmake-dll/consumer.exe)
message(STATUS "find_package DLL consumer: ${out}")

# Only the package's .pc file: PKG_CONFIG_LIBDIR replaces the system's search path.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig pkg-config --cflags --libs --static vxcapture)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} ${SOURCE}/tests/package/consumer/main.c ${flags} -static -o ${WORK}/pkgconfig-consumer.exe)
run(${EMULATOR} ${WORK}/pkgconfig-consumer.exe)
message(STATUS "pkg-config consumer: ${out}")

# The DLL road through its pkg-config file: the import library links, and the
# program runs with bin/vxcapture.dll beside it.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig pkg-config --cflags --libs vxcapture-dll)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK}/dll)
run(${CC} ${SOURCE}/tests/package/consumer/main.c ${flags} -o ${WORK}/dll/dll-consumer.exe)
file(COPY ${prefix}/bin/vxcapture.dll ${prefix}/bin/VXCrashHandler.exe DESTINATION ${WORK}/dll)
run(${EMULATOR} ${WORK}/dll/dll-consumer.exe)
message(STATUS "DLL consumer: ${out}")

# The desk's reader as the package carries it, on a real report.
run(${EMULATOR} ${prefix}/tools/vxreport.exe show ${SOURCE}/report/fixtures/access-violation.vxc)
if(NOT out MATCHES "Exception: +EXCEPTION_ACCESS_VIOLATION \\(0xC0000005\\)")
  message(FATAL_ERROR "the package's vxreport.exe read no access violation from the fixture:\n${out}")
endif()
message(STATUS "package vxreport.exe: reads a report")

if(SYMBOLS_ZIP)
  file(MAKE_DIRECTORY ${WORK}/symbols)
  run(${CMAKE_COMMAND} -E chdir ${WORK}/symbols ${CMAKE_COMMAND} -E tar xf ${SYMBOLS_ZIP})
  run(${PYTHON} ${SOURCE}/tests/package/check_store.py ${WORK}/symbols ${prefix}/bin/VXCrashReport.exe
      ${prefix}/bin/VXCrashHandler.exe ${prefix}/tools/vxreport.exe ${prefix}/bin/vxcapture.dll)
  message(STATUS "package symbols: ${out}")
endif()
