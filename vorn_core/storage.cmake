# Local write storage: the memory-mapped heap, the ephemeral heap, the
# write-buffer store and its sweeper.

# Header-only error types of the storage (the error layer converts from them).
add_library(vorn_heap_error INTERFACE)
target_include_directories(vorn_heap_error INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_heap_error INTERFACE vorn_debug fmt::fmt)

# The heaps: memory-mapped chunk files, their allocator and buffers, the
# ephemeral node trees, and the working-directory rules. No async code.
add_library(vorn_storage
  ${CMAKE_CURRENT_LIST_DIR}/region_allocator.cpp ${CMAKE_CURRENT_LIST_DIR}/mmap_heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap_buf.cpp ${CMAKE_CURRENT_LIST_DIR}/ephemeral_heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wal_dirs.cpp)
target_include_directories(vorn_storage PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_storage PUBLIC vorn_heap_error vorn_base PRIVATE vorn_warnings)


# The write-buffer store and its sweeper (async; reaches the inode layer
# only through WalBackend).
add_library(vorn_write_wal
  ${CMAKE_CURRENT_LIST_DIR}/write_wal.cpp ${CMAKE_CURRENT_LIST_DIR}/leaky_bucket.cpp)
target_include_directories(vorn_write_wal PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_write_wal
  PUBLIC vorn_storage vorn_core_errors vorn_core_config vorn_rt vorn_trace vorn_sdk vorn_asio
  PRIVATE vorn_warnings)
# g++ 12 misreads Asio's coroutine frame allocator (operator new/delete of
# awaitable_frame_base) as a mismatched pair at -O2.
target_compile_options(vorn_write_wal PRIVATE -Wno-mismatched-new-delete)

vorn_test(vorn_core_storage_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/storage_heap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/storage_ephemeral_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/storage_wal_test.cpp
  LIBS vorn_write_wal vorn_storage)
target_compile_options(vorn_core_storage_test PRIVATE -Wno-mismatched-new-delete)
