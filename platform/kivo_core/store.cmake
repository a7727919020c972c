# Host storage services (SQL store, integrations, clients/users/tokens) and the plugin registry.
kivo_library(kivo_core_store
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/credential_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database.cpp
    ${CMAKE_CURRENT_LIST_DIR}/integration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/plugin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/services.cpp
    ${CMAKE_CURRENT_LIST_DIR}/users.cpp
  DEPS kivo_core kivo_descriptors Boost::json Boost::url OpenSSL::Crypto spdlog::spdlog)
# SOCI stays private: its headers are not in ours. Debian's libsoci_core exports no typeinfo for
# its statement classes, which UBSan's vptr check needs, so that check is off where SOCI is included.
target_link_libraries(kivo_core_store PRIVATE kivo_soci)
if(KIVO_SANITIZE)
  target_compile_options(kivo_core_store PRIVATE -fno-sanitize=vptr)
endif()
