# How CTest learns the cases of a GoogleTest program: one CTest test per
# case, listed when the tests run (the program is not run at build time).
#
# A case counts as skipped by its exit status alone, 77, which the test
# runner's main (test_main.cpp) gives when the case skipped itself.
# gtest_discover_tests also marks every case skipped whose output holds the
# text "[  SKIPPED ]", which a failing case may print itself (a log it shows,
# a test of the runner); as properties set in CTest's files only add to
# each other, skip_by_status.cmake, read by CTest before the cases' own
# files, leaves that pattern out.
include(GoogleTest)
set(MS_SKIP_BY_STATUS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/skip_by_status.cmake)

# ms_discover_tests(<target> [<property> <value>]...)
function(ms_discover_tests target)
  get_property(included DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  if(NOT MS_SKIP_BY_STATUS_SCRIPT IN_LIST included)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${MS_SKIP_BY_STATUS_SCRIPT})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES SKIP_RETURN_CODE 77 ${ARGN})
endfunction()
