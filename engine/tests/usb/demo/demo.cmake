# The capture demo on the simulated sensor (a tool of the test tree), and the USB tests that
# run it as a program of its own.
if(TARGET quintor_usb_tests)
  add_executable(quintor_capture_demo ${CMAKE_CURRENT_LIST_DIR}/capture_demo.cpp)
  target_link_libraries(quintor_capture_demo PRIVATE quintor_static quintor_stand_ins multispectral_sim)
  reader_usb_backend(quintor_capture_demo SIM)
  add_dependencies(quintor_usb_tests quintor_capture_demo)
  target_compile_definitions(quintor_usb_tests PRIVATE QUINTOR_CAPTURE_DEMO="$<TARGET_FILE:quintor_capture_demo>")
endif()
# The SA capture demo (R50 and K70 SA lines) on the simulated SA sensor.
if(TARGET quintor_usb_tests)
  add_executable(quintor_sa_capture_demo ${CMAKE_CURRENT_LIST_DIR}/sa_capture_demo.cpp)
  target_link_libraries(quintor_sa_capture_demo PRIVATE quintor_static)
  reader_usb_backend(quintor_sa_capture_demo SIM)
  add_dependencies(quintor_usb_tests quintor_sa_capture_demo)
  target_compile_definitions(quintor_usb_tests PRIVATE QUINTOR_SA_CAPTURE_DEMO="$<TARGET_FILE:quintor_sa_capture_demo>")
endif()
