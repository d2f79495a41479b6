# Third-party libraries, all from the distribution's packages.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
if(WIN32)
  # Cross-built with MinGW-w64: Windows' own crypto and HTTPS (CNG, WinHTTP), no OpenSSL,
  # libcurl or CUPS; Boost and nlohmann through windows_build.cmake.
  include(windows_build)
  return()
endif()
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(CURL REQUIRED)
if(NOT WIN32)
  # Printers on Linux: the CUPS client library (libcups2-dev).
  find_package(Cups REQUIRED)
endif()
