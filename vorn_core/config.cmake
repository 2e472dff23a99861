# The core configuration record and its defaults.
add_library(vorn_core_config ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
target_include_directories(vorn_core_config PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_core_config PUBLIC vorn_base vorn_debug vorn_trace vorn_sdk
  PRIVATE vorn_storage vorn_warnings)

vorn_test(vorn_core_config_test ${CMAKE_CURRENT_LIST_DIR}/tests/config_test.cpp LIBS vorn_core_config)
