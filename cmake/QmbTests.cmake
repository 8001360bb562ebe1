# GoogleTest for both builds and one way to declare a unit test.
#
#   qmb_add_unit_test(NAME SOURCES... [LIBS...] [HOST_ONLY] [WINDOWS_ONLY])
#
# The host build registers every test case with CTest. The Windows build registers each test
# executable as one CTest test that runs under Wine (one Wine start per executable, not per case)
# and lists them in qmb-windows-tests.txt, so that a host build given QMB_WINDOWS_DIR runs them in
# the same CTest session.
include(GoogleTest)

if(WIN32)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(QMB_GTEST_LIBS gmock gtest_main)
  # One prefix for all Wine runs of this build, created by the first test that needs it.
  add_test(NAME windows.wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} cmd /c exit 0)
  set_tests_properties(windows.wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 400 LABELS windows)
  set(QMB_WINDOWS_TEST_LIST ${CMAKE_BINARY_DIR}/qmb-windows-tests.txt)
  file(WRITE ${QMB_WINDOWS_TEST_LIST} "")
else()
  find_package(GTest REQUIRED)
  # Host tests link the host layer's test controls (scripted failures, the call log).
  set(QMB_GTEST_LIBS qmb_platform_test GTest::gmock GTest::gtest_main)
endif()

function(qmb_add_unit_test name)
  cmake_parse_arguments(ARG "HOST_ONLY;WINDOWS_ONLY" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if((ARG_HOST_ONLY AND WIN32) OR (ARG_WINDOWS_ONLY AND NOT WIN32))
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  qmb_warnings(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${QMB_GTEST_LIBS})
  if(WIN32)
    target_link_options(${name} PRIVATE -static)
    add_test(NAME windows.${name} COMMAND ${name})
    set_tests_properties(windows.${name} PROPERTIES FIXTURES_REQUIRED wine_prefix
      TIMEOUT ${ARG_TIMEOUT} LABELS windows)
    file(APPEND ${QMB_WINDOWS_TEST_LIST} "${name}\n")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS host)
  endif()
endfunction()

# Host build: run the unit tests of a Windows build folder in this CTest session as well.
if(NOT WIN32 AND QMB_WINDOWS_DIR)
  set(_list ${QMB_WINDOWS_DIR}/qmb-windows-tests.txt)
  if(NOT EXISTS ${_list})
    message(FATAL_ERROR "QMB_WINDOWS_DIR=${QMB_WINDOWS_DIR} holds no qmb-windows-tests.txt: configure the Windows build first")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_list})
  file(STRINGS ${_list} _names)
  set(_wine ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)
  add_test(NAME windows.wine_prefix COMMAND ${_wine} cmd /c exit 0 WORKING_DIRECTORY ${QMB_WINDOWS_DIR})
  set_tests_properties(windows.wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 400 LABELS windows)
  foreach(_name IN LISTS _names)
    add_test(NAME windows.${_name} COMMAND ${_wine} ${QMB_WINDOWS_DIR}/bin/${_name}.exe
      WORKING_DIRECTORY ${QMB_WINDOWS_DIR}/bin)
    set_tests_properties(windows.${_name} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 300 LABELS windows)
  endforeach()
endif()

# Host build: the short runs of a fuzz build's targets (tests/fuzz/) in this CTest session too.
if(NOT WIN32 AND QMB_FUZZ_DIR)
  set(_fuzz_tests ${QMB_FUZZ_DIR}/qmb-fuzz-tests.cmake)
  if(NOT EXISTS ${_fuzz_tests})
    message(FATAL_ERROR "QMB_FUZZ_DIR=${QMB_FUZZ_DIR} holds no qmb-fuzz-tests.cmake: configure the fuzz build first")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_fuzz_tests})
  include(${_fuzz_tests})
endif()
