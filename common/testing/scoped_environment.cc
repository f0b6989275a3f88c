/*
 * Records a variable's previous value before each change and replays the records on destruction.
 */
#include "testing/scoped_environment.h"

#include <cstdlib>

namespace vondrel::testing {

ScopedEnvironment::~ScopedEnvironment() {
  // Newest first: if X goes from 1 to 2 to 3, undoing restores 2, then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnvironment::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // Copies the value, since setenv may invalidate getenv's pointer; nullopt marks an unset
  // variable, distinct from an empty one.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace vondrel::testing
