# Virtual slot orders of the image-server interface and the SA servers, checked while the image-server tests
# build: GCC's class dump of slot_probe.cpp against slot_orders.txt (the board-support
# check's script); a slot out of order fails the build. Other compilers keep the run-time
# check of server_slot_order_test.cpp only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET quintor_imageservers_tests)
  set(_server_slots_dir ${CMAKE_CURRENT_LIST_DIR})
  set(_server_slots_dump ${CMAKE_CURRENT_BINARY_DIR}/server_slots.class)
  set(_server_slots_stamp ${CMAKE_CURRENT_BINARY_DIR}/server_slots.ok)
  set(_server_slots_check ${PROJECT_SOURCE_DIR}/engine/tests/usb/slots/check_slots.cmake)
  add_custom_command(
    OUTPUT ${_server_slots_stamp}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -I${PROJECT_SOURCE_DIR}
            -fdump-lang-class=${_server_slots_dump} ${_server_slots_dir}/slot_probe.cpp
    COMMAND ${CMAKE_COMMAND} -DDUMP=${_server_slots_dump} -DORDERS=${_server_slots_dir}/slot_orders.txt
            -DSTAMP=${_server_slots_stamp} -P ${_server_slots_check}
    DEPENDS ${_server_slots_dir}/slot_probe.cpp ${_server_slots_dir}/slot_orders.txt ${_server_slots_check}
            ${PROJECT_SOURCE_DIR}/engine/imageservers/IImageServerCntThread.h
            ${PROJECT_SOURCE_DIR}/engine/imageservers/QuenbySAImageServerCntThread.h
            ${PROJECT_SOURCE_DIR}/engine/imageservers/TellisSAImageServerCntThread.h
            ${PROJECT_SOURCE_DIR}/engine/usb/SIACallback.h
            ${PROJECT_SOURCE_DIR}/engine/runtime/QNThread.h
    COMMENT "Checking the image-server slot order"
    VERBATIM)
  add_custom_target(server_slot_order DEPENDS ${_server_slots_stamp})
  add_dependencies(quintor_imageservers_tests server_slot_order)
endif()
