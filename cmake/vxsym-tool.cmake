# cmake -DSOURCE=... -DBINARY=... [-DVXSYM=...] -P vxsym-tool.cmake
# Finds the native vxsym for a cross build: the one given, else the native
# preset's (brought up to date), else one built in BINARY/host-tools. Writes its
# path to BINARY/host-tools/vxsym-path.txt for vxsym-run.cmake.
set(host ${BINARY}/host-tools)
set(result 0)
if(VXSYM)
  set(tool ${VXSYM})
elseif(EXISTS ${SOURCE}/build/native/build.ninja)
  set(tool ${SOURCE}/build/native/bin/vxsym)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${SOURCE}/build/native --target vxsym RESULT_VARIABLE result)
else()
  set(tool ${host}/bin/vxsym)
  if(NOT EXISTS ${host}/build.ninja)
    message(STATUS "No native build: building vxsym in ${host}")
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${host} -G Ninja -DCMAKE_BUILD_TYPE=Release
                            -DVX_SANITIZE=OFF RESULT_VARIABLE result)
  endif()
  if(result EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${host} --target vxsym RESULT_VARIABLE result)
  endif()
endif()
if(NOT result EQUAL 0 OR NOT EXISTS ${tool})
  message(FATAL_ERROR "Cannot get the native vxsym (${tool}), which writes the symbol files and strips the "
    "binaries of this build. Build it with `cmake --preset native && cmake --build --preset native --target vxsym` "
    "(needs g++ and llvm-14-dev: scripts/setup.sh), name one with -DVX_VXSYM=PATH, or configure with "
    "-DVX_SYMBOLS=OFF to ship unstripped binaries without symbol files.")
endif()
file(MAKE_DIRECTORY ${host})
file(CONFIGURE OUTPUT ${host}/vxsym-path.txt CONTENT "${tool}")
