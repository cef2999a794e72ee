# cmake -DZIP=... -DNAME=... -DWORK=... -DSOURCE=... -DCC=... -DEMULATOR=... -P check_package.cmake
# Unpacks the package as a product team would, then builds a small C program
# against it twice: through find_package(VXCapture CONFIG) with the win64
# toolchain (which confines searches to its root, so VXCapture_DIR names the
# config), and with the flags pkg-config gives for vxcapture.pc. Runs both.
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

run(${CMAKE_COMMAND} -S ${SOURCE}/tests/package/consumer -B ${WORK}/cmake -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/toolchain-win64.cmake -DVXCapture_DIR=${prefix}/lib/cmake/VXCapture)
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
run(${EMULATOR} ${WORK}/cmake/consumer.exe)
message(STATUS "find_package consumer: ${out}")

# Only the package's .pc file: PKG_CONFIG_LIBDIR replaces the system's search path.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig pkg-config --cflags --libs --static vxcapture)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} ${SOURCE}/tests/package/consumer/main.c ${flags} -static -o ${WORK}/pkgconfig-consumer.exe)
run(${EMULATOR} ${WORK}/pkgconfig-consumer.exe)
message(STATUS "pkg-config consumer: ${out}")
