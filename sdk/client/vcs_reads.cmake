# The read, listing and bookmark operations of VcsClient, and their tests
# against the fake VCS service.
target_sources(vorn_sdk_client PRIVATE
  vcs_wire_ids.cpp
  vcs_reads.cpp
  vcs_listings.cpp
  vcs_bookmarks.cpp)

vorn_test(sdk_vcs_reads_test
  tests/vcs_reads_test.cpp
  tests/vcs_listings_test.cpp
  tests/vcs_bookmarks_test.cpp
  tests/vcs_wire_replies_test.cpp
  LIBS vorn_sdk_client vorn_fake_service_support vorn_sdk_grpc vorn_proto gRPC::grpc++)
