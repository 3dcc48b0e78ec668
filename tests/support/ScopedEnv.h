// One environment variable set or cleared for a scope, the old value put back after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vorn_test {

class ScopedEnv {
public:
  explicit ScopedEnv(const char* name) : name_(name)
  {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  ~ScopedEnv()
  {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* value) { setenv(name_, value, 1); }
  void clear() { unsetenv(name_); }

private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vorn_test
