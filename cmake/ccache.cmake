# Compiler cache: every preset compiles through ccache when it is installed, with the cache in
# the user's cache folder (ccache's default) and settings that let a clone in another folder
# reuse what an earlier build of the same sources compiled:
# - base_dir: paths under the source tree are hashed relative to it;
# - compiler_check=content: the compiler is recognised by its contents, not its time stamp;
# - hash_dir=false: the build folder's path does not enter the hash (debug info keeps
#   absolute paths of the sources, which base_dir already makes relative).
# Set TAMSEL_CCACHE=OFF to compile without it.
option(TAMSEL_CCACHE "Compile through ccache when it is installed" ON)
if(NOT TAMSEL_CCACHE)
  return()
endif()
find_program(TAMSEL_CCACHE_PROGRAM ccache)
if(NOT TAMSEL_CCACHE_PROGRAM)
  return()
endif()
set(tamsel_ccache_launcher
    "${CMAKE_COMMAND}" -E env
    "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
    "CCACHE_COMPILERCHECK=content"
    "CCACHE_NOHASHDIR=1"
    "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
    "${TAMSEL_CCACHE_PROGRAM}")
set(CMAKE_C_COMPILER_LAUNCHER ${tamsel_ccache_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${tamsel_ccache_launcher})
