# Core and data-layer errors: Fault, LlError, FsError, WalError, DataError,
# SdkContext, and the hex text codec.
add_library(vorn_core_errors
  ${CMAKE_CURRENT_LIST_DIR}/fault.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ll_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wal_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vorn_data/sdk_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vorn_data/data_error.cpp)
target_include_directories(vorn_core_errors PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_core_errors PUBLIC vorn_base vorn_debug vorn_sdk vorn_heap_error fmt::fmt
  PRIVATE vorn_warnings)
# Fault locations come from std::source_location in the raising code's
# translation unit: every target that links this library records source
# files relative to the repository root, so error texts carry no build paths.
target_compile_options(vorn_core_errors PUBLIC "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

vorn_test(vorn_core_errors_test ${CMAKE_CURRENT_LIST_DIR}/tests/errors_test.cpp LIBS vorn_core_errors)
