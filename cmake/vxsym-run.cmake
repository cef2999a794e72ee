# cmake -DBINARY=... -DSTORE=... -DFILE=... -P vxsym-run.cmake
# Writes FILE's symbol file into STORE and strips FILE. The store holds the
# binaries of this build only: the module's older entries go first.
file(READ ${BINARY}/host-tools/vxsym-path.txt tool)
get_filename_component(name ${FILE} NAME)
file(REMOVE_RECURSE ${STORE}/${name})
execute_process(COMMAND ${tool} --out ${STORE} --strip ${FILE} RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vxsym failed for ${FILE} (${result}):\n${out}${err}")
endif()
