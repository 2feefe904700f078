find_package(GTest REQUIRED)

# zemti_test(NAME <name> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...])
# Builds one GoogleTest program and registers its tests with CTest.
# Label "unit" marks tests that need nothing but the process itself; they also
# run under the sanitizers. Other labels: "x11", "audio", "net", "e2e".
# RESOURCE_LOCK names resources that no two tests holding the same name use at
# once (CTest runs them one after another even under -j): "x11_display" for
# tests that move the keyboard focus, send keystrokes or own the clipboard.
# A program with its own main() still links (gtest_main is only pulled in
# when no main() is defined).
function(zemti_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE zemti_test_support ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(props LABELS "${T_LABELS}")
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()
