# Symbol files of the Windows binaries that ship: after linking, the native tool
# vxsym writes each one's symbol file into the build's store (build/<preset>/symbols)
# and strips the binary, so that the store matches what ships and what crashes.
option(VX_SYMBOLS "Write symbol files of the shipped Windows binaries and strip them" ON)
set(VX_VXSYM "" CACHE FILEPATH "A native vxsym to use (default: build/native/bin/vxsym, else a host build of its own)")
set(VX_SYMBOL_STORE ${CMAKE_BINARY_DIR}/symbols)

if(WIN32 AND VX_SYMBOLS)
  # The cross build cannot build a native program itself: this step finds or builds one.
  add_custom_target(vxsym_tool
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBINARY=${CMAKE_BINARY_DIR} -DVXSYM=${VX_VXSYM}
      -P ${PROJECT_SOURCE_DIR}/cmake/vxsym-tool.cmake
    COMMENT "Finding the native vxsym"
    VERBATIM)
endif()

# vx_strip_with_symbols(target): store the target's symbol file, then strip it.
function(vx_strip_with_symbols target)
  if(TARGET vxsym_tool)
    add_dependencies(${target} vxsym_tool)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DBINARY=${CMAKE_BINARY_DIR} -DSTORE=${VX_SYMBOL_STORE}
        -DFILE=$<TARGET_FILE:${target}> -P ${PROJECT_SOURCE_DIR}/cmake/vxsym-run.cmake
      VERBATIM)
  endif()
endfunction()
