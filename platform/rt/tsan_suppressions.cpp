// Built into ThreadSanitizer builds of the tests only.
// - Asio's any_io_executor counts references with a standalone acquire
//   fence, which ThreadSanitizer does not model; its reports there are not
//   races.
// - gRPC (libgrpc, libgrpc++, libgpr) and its absl runtime are
//   uninstrumented system libraries whose own threads synchronise in ways
//   ThreadSanitizer cannot see (for example the resolver thread comparing
//   names in a service config the channel built); that includes gRPC's
//   header-inlined call and interceptor code built into our binaries.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n"
         "race:boost::asio::detail::ref_count_down\n"
         "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:grpc::internal::\n"
         "race:grpc::ClientContext\n"
         "race:libgpr.so\n"
         "race:libabsl_*\n";
}
