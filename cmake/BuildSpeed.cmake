# Compile-time settings; scripts/build-report shows where the time of a build went.

# ccache, unless the caller chose a launcher. KIVO_UNIT_TIMES puts scripts/unit-time in front.
find_program(CCACHE_PROGRAM ccache)
if(NOT CMAKE_CXX_COMPILER_LAUNCHER AND CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
if(KIVO_UNIT_TIMES)
  set(unit_time ${PROJECT_SOURCE_DIR}/scripts/unit-time ${PROJECT_BINARY_DIR}/unit-times.log)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${unit_time} ${CMAKE_CXX_COMPILER_LAUNCHER})
  set(CMAKE_CXX_LINKER_LAUNCHER ${unit_time} ${CMAKE_CXX_LINKER_LAUNCHER})
endif()

# The last -g on the command line wins, so this replaces the -g of the build type's flags.
if(KIVO_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:${KIVO_DEBUG_INFO}>)
endif()

if(KIVO_MOLD)
  find_program(MOLD_PROGRAM mold)
  if(MOLD_PROGRAM)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=mold)
    check_cxx_source_compiles("int main() { return 0; }" KIVO_HAVE_MOLD)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(KIVO_HAVE_MOLD)
      add_link_options(-fuse-ld=mold)
    endif()
  endif()
endif()

# Header wrappers that come before the system headers (see each file).
include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/cmake/include)

# Every target made after this point builds in unity batches (about a third of the CPU time of
# file-by-file builds). A batch is one translation unit: file-local names (anonymous namespace,
# static) must differ between the files of one target. Targets whose files reuse such names are
# listed in KIVO_NO_UNITY; a single file can be left out with SKIP_UNITY_BUILD_INCLUSION (GCC's
# subobject-linkage warning also fires where a file's class holds a type of its own anonymous
# namespace once that file is included into a batch).
if(KIVO_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KIVO_UNITY_BATCH})
endif()
set(KIVO_NO_UNITY kivo_core_store kivo_web)

# Called at the end of the top-level CMakeLists.txt, when every target exists.
function(kivo_unity_exceptions)
  foreach(target IN LISTS KIVO_NO_UNITY)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
endfunction()
