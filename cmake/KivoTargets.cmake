# kivo_library(<name> SOURCES ... [DEPS ...])
# A static library whose includes are written from the repository root.
function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PUBLIC BOOST_ALL_NO_LIB)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# kivo_use_test_pch(<target>): the target compiles with the test targets' precompiled header
# (tests/CMakeLists.txt), where there is one.
function(kivo_use_test_pch name)
  if(TARGET kivo_test_pch)
    target_link_libraries(${name} PRIVATE kivo_test_flags)
    target_precompile_headers(${name} REUSE_FROM kivo_test_pch)
    if(KIVO_TEST_PCH_LAUNCHER)
      set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER ${KIVO_TEST_PCH_LAUNCHER})
    endif()
  endif()
endfunction()

# kivo_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [OUTSIDE_FIBERS])
# A GoogleTest executable registered with CTest as one test per suite binary. Its tests run in
# a fiber, unless OUTSIDE_FIBERS (tests of what callers outside fibers see).
function(kivo_test name)
  cmake_parse_arguments(ARG "OUTSIDE_FIBERS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_OUTSIDE_FIBERS)
    set(test_main GTest::gtest_main)
  else()
    set(test_main kivo_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock ${test_main})
  kivo_use_test_pch(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# kivo_node_test(<name> SCRIPT <file under tests/node> [TIMEOUT seconds] [LABELS ...]
#                [ENVIRONMENT VAR=value ...])
# A `node --test` suite of tests/node, labelled node and LABELS (default time-out 300 s); left
# out where node is not installed.
function(kivo_node_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  find_program(KIVO_NODE node)
  if(NOT KIVO_NODE)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
           COMMAND ${KIVO_NODE} --test ${PROJECT_SOURCE_DIR}/tests/node/${ARG_SCRIPT}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/node)
  set(labels node ${ARG_LABELS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}"
                       ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# Adds every direct subfolder that holds a CMakeLists.txt, in name order.
function(kivo_add_subdirs)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(dir IN LISTS entries)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
