# reader_add_gtest(<target> LABEL <deliverable> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest executable; every test case becomes a CTest test carrying the label.
include(GoogleTest)
enable_testing()
find_package(GTest REQUIRED)

function(reader_add_gtest name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT READER_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} testsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${A_LABEL} TIMEOUT 300
    ENVIRONMENT "READER_SOURCE_DIR=${PROJECT_SOURCE_DIR};READER_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared;READER_PYTHON=${READER_PYTHON};READER_MOSQUITTO=${MOSQUITTO_BIN}")
endfunction()
