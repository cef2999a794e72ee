# Mail texts (portable) and the Simple MAPI hand-off (Win32).
target_sources(vxcore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mail_text.cpp)
vx_unit_test(send_mail_unit_test ${CMAKE_CURRENT_LIST_DIR}/mail_text_test.cpp)
