# Runs the layering check on two small trees: `low` below `high`. The check must pass when
# only high includes low, and fail naming the unit when low includes a header of high.
# cmake -DSCRATCH=<folder> -DCHECK=<check_layers.cmake> -P check_layers_fixture.cmake
file(REMOVE_RECURSE "${SCRATCH}")

function(write_tree name low_includes)
  set(root "${SCRATCH}/${name}")
  file(WRITE "${root}/low/low.h" "#pragma once\nint low();\n")
  file(WRITE "${root}/low/low.cpp" "#include \"low.h\"\n${low_includes}int low() { return 1; }\n")
  file(WRITE "${root}/high/high.h" "#pragma once\nint high();\n")
  file(WRITE "${root}/high/high.cpp" "#include \"high.h\"\n#include \"low.h\"\n#include <vector>\nint high() { return low(); }\n")
  file(WRITE "${root}/layers.txt" "low|${root}/low|other_lib\nhigh|${root}/high|low;Boost::headers\n")
endfunction()

function(run_check name out_result out_text)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DMANIFEST=${SCRATCH}/${name}/layers.txt -P "${CHECK}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

write_tree(sound "")
run_check(sound result text)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the check refused a sound tree:\n${text}")
endif()

write_tree(upward "#include \"high.h\"\n")
run_check(upward result text)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a unit of low including high.h")
endif()
if(NOT text MATCHES "low/low.cpp: includes high.h of high, which low does not link")
  message(FATAL_ERROR "the check failed without naming the upward include:\n${text}")
endif()
message(STATUS "layering check: sound tree passes, upward include caught")
