# GoogleTest for the Windows build: compiled with the MinGW toolchain from Debian's sources
# (package googletest), as GTest::gtest and GTest::gtest_main like find_package(GTest) gives.
set(TAMSEL_GTEST_SOURCE "/usr/src/googletest/googletest" CACHE PATH "GoogleTest sources to cross-build")
if(NOT EXISTS "${TAMSEL_GTEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "${TAMSEL_GTEST_SOURCE} is missing: run scripts/setup-debian.sh (package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "Windows threads, not winpthreads" FORCE)
add_subdirectory("${TAMSEL_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest defines GTest::gtest and GTest::gtest_main itself. Its main gets our source:
# binary standard output (CTest reads "\n", not "\r\n") and no crash dialogs.
set_property(TARGET gtest_main PROPERTY SOURCES
  "${PROJECT_SOURCE_DIR}/tests/windows/gtest_main_windows.cpp")
