# Ignore rules of mounted repositories: the global matcher and the
# per-repository trackers of per-directory rules.
add_library(vorn_ignore_tracker ${CMAKE_CURRENT_LIST_DIR}/ignore_tracker.cpp)
target_include_directories(vorn_ignore_tracker PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_ignore_tracker PUBLIC vorn_ignore vorn_concurrent vorn_sdk vorn_core_errors vorn_asio
  PRIVATE vorn_trace vorn_warnings)

vorn_test(vorn_ignore_tracker_test ${CMAKE_CURRENT_LIST_DIR}/tests/ignore_tracker_test.cpp
  LIBS vorn_ignore_tracker vorn_trace)
