find_package(GTest REQUIRED)

# zemti_test(NAME <name> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...])
# Builds one GoogleTest program and registers its tests with CTest.
# Label "unit" marks tests that need nothing but the process itself; they also
# run under the sanitizers. Other labels: "x11", "audio", "net", "e2e".
# RESOURCE_LOCK names resources that no two tests holding the same name use at
# once (CTest runs them one after another even under -j): "x11_display" for
# tests that move the keyboard focus, send keystrokes or own the clipboard,
# "pulse_virt" for tests that play into or record from the virtual sink.
# A program with its own main() still links (gtest_main is only pulled in
# when no main() is defined).
function(zemti_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE zemti_test_support ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  zemti_discover_tests(${T_NAME} LABELS ${T_LABELS} RESOURCE_LOCK ${T_RESOURCE_LOCK})
endfunction()

# zemti_discover_tests(<target> [LABELS ...] [RESOURCE_LOCK ...])
# Registers a GoogleTest program's tests with CTest. gtest_discover_tests
# flattens list-valued PROPERTIES (a second label or lock name is lost), so
# labels and locks are set by a script of our own that CTest includes after
# the discovered tests, over the list of their names that discovery leaves.
function(zemti_discover_tests target)
  cmake_parse_arguments(T "" "" "LABELS;RESOURCE_LOCK" ${ARGN})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_TESTS)
  set(props "")
  if(T_LABELS)
    string(APPEND props " LABELS \"${T_LABELS}\"")
  endif()
  if(T_RESOURCE_LOCK)
    string(APPEND props " RESOURCE_LOCK \"${T_RESOURCE_LOCK}\"")
  endif()
  if(props)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
    file(WRITE "${script}"
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES${props})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()
