# Mail texts (portable) and the Simple MAPI hand-off (Win32).
target_sources(vxcore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mail_text.cpp)
vx_unit_test(send_mail_unit_test ${CMAKE_CURRENT_LIST_DIR}/mail_text_test.cpp)

if(WIN32)
  add_library(vxsend_win STATIC ${CMAKE_CURRENT_LIST_DIR}/mapi_win.cpp ${CMAKE_CURRENT_LIST_DIR}/mapi_guard_win.cpp)
  target_include_directories(vxsend_win PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_options(vxsend_win PRIVATE ${VX_WARNINGS})
  target_link_libraries(vxsend_win PUBLIC vxhost vxcore user32 comctl32)

  # Runs mapi_probe.exe (tests/mapi_double) beside each MAPI32.dll variant.
  vx_win_test(send_mapi_win_test ${CMAKE_CURRENT_LIST_DIR}/mapi_win_test.cpp LIBS vxsend_win vxhost)
  if(TARGET send_mapi_win_test)
    add_dependencies(send_mapi_win_test mapi_probe vx_mapi_doubles VXCrashReportRes)
  endif()
endif()
