# Report archive: the ZIP writer over zlib and the archive build (portable),
# the Win32 code page adapter, their tests, and the packing tool that the peer
# test and the benchmark drive.
set(VX_ZIP_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(vxcore PRIVATE
  ${VX_ZIP_DIR}/zip_code_page.cpp
  ${VX_ZIP_DIR}/zip_deflate.cpp
  ${VX_ZIP_DIR}/zip_writer.cpp
  ${VX_ZIP_DIR}/archive.cpp)
vx_unit_test(zip_unit_test
  ${VX_ZIP_DIR}/zip_writer_test.cpp
  ${VX_ZIP_DIR}/archive_test.cpp
  ${VX_ZIP_DIR}/zip64_test.cpp
  ${VX_ZIP_DIR}/zip_test_reader.cpp)
# Its own program: it replaces operator new and pthread_create to inject failures.
vx_unit_test(zip_fault_test ${VX_ZIP_DIR}/zip_fault_test.cpp ${VX_ZIP_DIR}/zip_test_reader.cpp)
if(TARGET zip_fault_test)
  target_link_libraries(zip_fault_test PRIVATE ${CMAKE_DL_LIBS})
  # The replaced operator delete frees what the replaced operator new took from malloc.
  target_compile_options(zip_fault_test PRIVATE -Wno-mismatched-new-delete)
endif()
if(NOT WIN32)
  add_executable(zip_pack ${VX_ZIP_DIR}/../tests/peer/zip_pack.cpp)
  target_link_libraries(zip_pack PRIVATE vxcore)
  target_compile_options(zip_pack PRIVATE ${VX_WARNINGS})
  add_test(NAME zip_peer_test
           COMMAND ${Python3_EXECUTABLE} ${VX_ZIP_DIR}/../tests/peer/zip_peer_test.py $<TARGET_FILE:zip_pack>)
  set_tests_properties(zip_peer_test PROPERTIES LABELS peer TIMEOUT 300)
  add_test(NAME zip_peer_test_zip64
           COMMAND ${Python3_EXECUTABLE} ${VX_ZIP_DIR}/../tests/peer/zip_peer_test.py $<TARGET_FILE:zip_pack> --zip64)
  set_tests_properties(zip_peer_test_zip64 PROPERTIES LABELS peer TIMEOUT 600 RUN_SERIAL TRUE)
endif()
if(WIN32)
  add_library(vxzip_win STATIC ${VX_ZIP_DIR}/zip_code_page_win.cpp)
  target_link_libraries(vxzip_win PUBLIC vxcore)
  target_compile_options(vxzip_win PRIVATE ${VX_WARNINGS})
  vx_win_test(zip_code_page_win_test ${VX_ZIP_DIR}/zip_code_page_win_test.cpp ${VX_ZIP_DIR}/zip_test_reader.cpp
              LIBS vxzip_win)
endif()

if(VX_FUZZ AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fuzz_zip_roundtrip ${VX_ZIP_DIR}/fuzz_zip_roundtrip.cpp ${VX_ZIP_DIR}/zip_test_reader.cpp)
  target_compile_options(fuzz_zip_roundtrip PRIVATE ${VX_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_zip_roundtrip PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_zip_roundtrip PRIVATE vxtestutil)
endif()
