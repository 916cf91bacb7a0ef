# Virtual slot orders of the board-support interfaces, checked while the USB tests build:
# GCC's class dump of slot_probe.cpp against slot_orders.txt; a slot out of order fails the
# build. Other compilers keep the run-time check of slot_order_test.cpp only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET quintor_usb_tests)
  set(_slots_dir ${CMAKE_CURRENT_LIST_DIR})
  set(_slots_dump ${CMAKE_CURRENT_BINARY_DIR}/board_slots.class)
  set(_slots_stamp ${CMAKE_CURRENT_BINARY_DIR}/board_slots.ok)
  add_custom_command(
    OUTPUT ${_slots_stamp}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -I${PROJECT_SOURCE_DIR}
            -fdump-lang-class=${_slots_dump} ${_slots_dir}/slot_probe.cpp
    COMMAND ${CMAKE_COMMAND} -DDUMP=${_slots_dump} -DORDERS=${_slots_dir}/slot_orders.txt
            -DSTAMP=${_slots_stamp} -P ${_slots_dir}/check_slots.cmake
    DEPENDS ${_slots_dir}/slot_probe.cpp ${_slots_dir}/slot_orders.txt ${_slots_dir}/check_slots.cmake
            ${PROJECT_SOURCE_DIR}/engine/usb/BoardSupport.h
    COMMENT "Checking the board-support slot orders"
    VERBATIM)
  add_custom_target(board_slot_orders DEPENDS ${_slots_stamp})
  add_dependencies(quintor_usb_tests board_slot_orders)
endif()
