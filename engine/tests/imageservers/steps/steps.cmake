# A line's step misspelt, or defined without being named in kOwnSteps, must not build: the
# probe line compiled with the step spelt right and wrong.
if(READER_TESTS)
  add_test(NAME ImageServerSteps.MisspeltStepDoesNotBuild
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_steps.cmake)
  set_tests_properties(ImageServerSteps.MisspeltStepDoesNotBuild PROPERTIES LABELS quintor TIMEOUT 300)
endif()
