// Test helper: sets or clears one environment variable for a scope and puts
// back what was there before (value or absence) when the scope ends. Not
// thread-safe (the environment is process-wide): one test thread only.
//
// Example:
//   ScopedEnv roots("SSL_CERT_FILE", std::nullopt);  // unset until scope end
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace vorn::platform::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is absent.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vorn::platform::testing
