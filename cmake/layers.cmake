# Layering of the source folders: each folder is one library, and a unit may include headers
# only from its own library and the libraries that library links (directly or through them).
#
# tamsel_add_library(target [sources...]) adds a static library whose headers live in the
# calling folder and records it for the include check. tamsel_write_layer_manifest() (called
# once, after every folder) writes build/<preset>/layers.txt: one line per library with its
# folder and the libraries it links; cmake/check_layers.cmake reads it and scans the folders.
define_property(GLOBAL PROPERTY TAMSEL_LAYER_LIBRARIES
  BRIEF_DOCS "Libraries whose includes the layer check verifies" FULL_DOCS "See cmake/layers.cmake")

function(tamsel_add_library target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES TAMSEL_LAYER_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY TAMSEL_LAYER_LIBRARIES ${target})
endfunction()

function(tamsel_write_layer_manifest out)
  get_property(libraries GLOBAL PROPERTY TAMSEL_LAYER_LIBRARIES)
  set(lines "")
  foreach(lib IN LISTS libraries)
    get_target_property(dir ${lib} TAMSEL_LAYER_DIR)
    # Generator expression: the links as the build sees them, after every folder is read.
    string(APPEND lines "${lib}|${dir}|$<JOIN:$<TARGET_PROPERTY:${lib},LINK_LIBRARIES>,;>\n")
  endforeach()
  file(GENERATE OUTPUT "${out}" CONTENT "${lines}")
endfunction()
