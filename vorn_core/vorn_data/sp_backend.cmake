# The single-player backend: every Backend operation as one VcsClient call.
add_library(vorn_sp_backend ${CMAKE_CURRENT_LIST_DIR}/sp_backend.cpp)
target_include_directories(vorn_sp_backend PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_sp_backend
  PUBLIC vorn_backend vorn_sdk_client
  PRIVATE vorn_proto vorn_rt fmt::fmt vorn_warnings)

vorn_test(vorn_sp_backend_test ${CMAKE_CURRENT_LIST_DIR}/tests/sp_backend_test.cpp
  LIBS vorn_sp_backend vorn_fake_service_support vorn_proto vorn_core_errors vorn_rt)
