# Third-party libraries, all from the distribution's packages.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(CURL REQUIRED)
if(NOT WIN32)
  # Printers on Linux: the CUPS client library (libcups2-dev).
  find_package(Cups REQUIRED)
endif()
