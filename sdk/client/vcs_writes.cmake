# The file operations and snapshot, extended attributes and change operations
# of VcsClient, and their tests against the fake VCS service.
target_sources(vorn_sdk_client PRIVATE
  vcs_write_types.cpp
  vcs_file_ops.cpp
  vcs_xattrs.cpp
  vcs_changes.cpp)

vorn_test(sdk_vcs_writes_test
  tests/vcs_file_ops_test.cpp
  tests/vcs_xattrs_test.cpp
  tests/vcs_changes_test.cpp
  tests/vcs_round_trip_test.cpp
  LIBS vorn_sdk_client vorn_fake_service_support vorn_sdk_grpc vorn_proto gRPC::grpc++)
