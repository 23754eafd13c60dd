# ranvel_test(NAME name LABEL unit|db|e2e SOURCES ... LIBS ...)
# Adds one GoogleTest executable and registers it with CTest under the given label.
# Database suites get RESOURCE_LOCK so that ctest -j never runs two of them against
# one server at the same moment unless they use separate databases (they do; the lock
# only keeps the load on a 2-core machine sane).
function(ranvel_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT RANVEL_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Test helpers shared by every suite: #include "support/...".
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}"
    ENVIRONMENT "TZ=Asia/Shanghai")
  if(T_LABEL STREQUAL "db")
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK mariadb)
  endif()
endfunction()
