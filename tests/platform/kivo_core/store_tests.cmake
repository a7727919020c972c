# Store suites; the PostgreSQL cases run when KIVO_TEST_PG_URL is set and skip otherwise (the
# outage cases start a server of their own, and skip without one installed).
kivo_test(kivo_core_store_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/database_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/integration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/users_test.cpp
  DEPS kivo_core_store kivo_soci Boost::regex)
if(KIVO_SANITIZE)
  target_compile_options(kivo_core_store_test PRIVATE -fno-sanitize=vptr)
endif()
kivo_test(kivo_core_plugin_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_test.cpp
  DEPS kivo_core_store)
