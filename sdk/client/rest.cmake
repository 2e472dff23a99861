# vorn_rest_client: the REST transport on libcurl, the REST API client and
# the repository clients. libcurl and OpenSSL stay inside its .cpp files.
add_library(vorn_rest_client STATIC
  rest_transport.cpp
  rest_api_client.cpp
  repo_client.cpp)
target_include_directories(vorn_rest_client PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_rest_client
  PUBLIC vorn_sdk_client vorn_sdk_generated vorn_sdk vorn_trace vorn_asio vorn_debug fmt::fmt
  PRIVATE vorn_rt vorn_tls CURL::libcurl vorn_warnings)

# The fake service seen from its REST API, for the tests below.
add_library(vorn_rest_fake_api STATIC tests/rest_fake_api.cpp)
target_include_directories(vorn_rest_fake_api PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_rest_fake_api PUBLIC vorn_rest_client vorn_fake_service_support vorn_base nlohmann_json::nlohmann_json GTest::gtest
  PRIVATE vorn_warnings)

vorn_test(sdk_rest_test
  tests/rest_api_client_test.cpp
  tests/repo_client_test.cpp
  LIBS vorn_rest_client vorn_rest_fake_api vorn_rt vorn_trace)
