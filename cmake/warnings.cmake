# Compiler warnings for every target of the project.
add_library(tamsel_warnings INTERFACE)
target_compile_options(tamsel_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic>)
option(TAMSEL_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
if(TAMSEL_WARNINGS_AS_ERRORS)
  target_compile_options(tamsel_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()
