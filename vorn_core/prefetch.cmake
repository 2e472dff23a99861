# The prefetcher: background walks that warm the data layer's "blobs" cache.
add_library(vorn_prefetch ${CMAKE_CURRENT_LIST_DIR}/prefetch.cpp)
target_include_directories(vorn_prefetch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_prefetch
  PUBLIC vorn_data vorn_rt vorn_concurrent vorn_core_config vorn_sdk vorn_asio
  PRIVATE vorn_trace vorn_ignore_tracker vorn_warnings)
# g++ 12 misreads Asio's coroutine frame allocator (operator new/delete of
# awaitable_frame_base) as a mismatched pair at -O2.
target_compile_options(vorn_prefetch PRIVATE -Wno-mismatched-new-delete)

vorn_test(vorn_prefetch_test ${CMAKE_CURRENT_LIST_DIR}/tests/prefetch_test.cpp
  LIBS vorn_prefetch vorn_data vorn_trace vorn_proto)
if(TARGET vorn_prefetch_test)
  target_compile_options(vorn_prefetch_test PRIVATE -Wno-mismatched-new-delete)
endif()
