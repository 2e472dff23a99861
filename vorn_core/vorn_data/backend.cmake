# The Backend interface of one mounted repository and the records that cross it.
add_library(vorn_backend ${CMAKE_CURRENT_LIST_DIR}/backend.cpp)
target_include_directories(vorn_backend PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_backend PUBLIC vorn_core_errors vorn_sdk vorn_asio PRIVATE vorn_warnings)

# The test builds session-like fakes on the runtime's channels.
if(TARGET vorn_rt)
  vorn_test(vorn_data_backend_test ${CMAKE_CURRENT_LIST_DIR}/tests/backend_test.cpp LIBS vorn_backend vorn_rt vorn_sdk_client)
endif()
