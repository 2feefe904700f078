find_package(GTest REQUIRED)

# zemti_test(NAME <name> SOURCES ... [LIBS ...] [LABELS ...])
# Builds one GoogleTest program and registers its tests with CTest.
# Label "unit" marks tests that need nothing but the process itself; they also
# run under the sanitizers. Other labels: "x11", "audio", "net", "e2e".
function(zemti_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE zemti_test_support ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
