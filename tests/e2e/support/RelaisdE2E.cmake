# End-to-end test support: the fixture library and relaisd_add_e2e_test().
# Every e2e group includes this file first (groups are added in name order,
# so the support directory may come after them).
include_guard(GLOBAL)

set(RELAISD_E2E_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(relaisd_e2e_support STATIC ${RELAISD_E2E_SUPPORT_DIR}/daemon_fixture.cpp)
target_include_directories(relaisd_e2e_support PUBLIC ${RELAISD_E2E_SUPPORT_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(relaisd_e2e_support PUBLIC GTest::gtest Boost::json Threads::Threads)
target_compile_definitions(relaisd_e2e_support PRIVATE
  RELAISD_E2E_RELAISD="$<TARGET_FILE:relaisd>"
  RELAISD_E2E_EMUBOARD="$<TARGET_FILE:emuboard>"
  RELAISD_E2E_GPIO_SHIM="$<TARGET_FILE:gpio-shim>"
  RELAISD_E2E_INDEX_HTML="${PROJECT_SOURCE_DIR}/web/static/index.html")
add_dependencies(relaisd_e2e_support relaisd emuboard gpio-shim)

# relaisd_add_e2e_test(<name> <sources...>): a GoogleTest binary linked with
# the fixture, each test registered with the label "e2e" and a time limit.
function(relaisd_add_e2e_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE relaisd_e2e_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    RELAISD_E2E_RELAISD="$<TARGET_FILE:relaisd>"
    RELAISD_E2E_EMUBOARD="$<TARGET_FILE:emuboard>"
    RELAISD_E2E_GPIO_SHIM="$<TARGET_FILE:gpio-shim>"
    RELAISD_E2E_INDEX_HTML="${PROJECT_SOURCE_DIR}/web/static/index.html")
  add_dependencies(${name} relaisd emuboard gpio-shim)
  # RELAISD_E2E_PROPERTIES: more test properties for this directory's tests.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS e2e TIMEOUT 120 ${RELAISD_E2E_PROPERTIES})
endfunction()
