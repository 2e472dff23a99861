# The data layer: VornData (organisations, repository states, reads through
# the caches, write handles, listings, forwarders, change switching).
add_library(vorn_data
  ${CMAKE_CURRENT_LIST_DIR}/repo_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vorn_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forwarders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/change_session.cpp)
target_include_directories(vorn_data PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_data
  PUBLIC vorn_backend vorn_data_cache vorn_ignore_tracker vorn_kv_cache vorn_sdk_client vorn_rest_client vorn_rt vorn_trace
         vorn_concurrent vorn_core_config vorn_core_errors fmt::fmt
  PRIVATE vorn_sp_backend vorn_proto vorn_warnings)

vorn_test(vorn_data_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/vorn_data_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/vorn_data_reads_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/vorn_data_write_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/vorn_data_change_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/vorn_data_listings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/vorn_data_service_test.cpp
  LIBS vorn_data vorn_proto vorn_fake_service_support)
