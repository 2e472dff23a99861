# KvCache: a keyed cache with a time-to-live (the data layer's repository lists).
add_library(vorn_kv_cache ${CMAKE_CURRENT_LIST_DIR}/kv_cache.cpp)
target_include_directories(vorn_kv_cache PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_kv_cache PUBLIC vorn_base vorn_concurrent vorn_asio PRIVATE vorn_warnings)

vorn_test(vorn_kv_cache_test ${CMAKE_CURRENT_LIST_DIR}/tests/kv_cache_test.cpp LIBS vorn_kv_cache)
