// A virtual X server of a test's own, on a display number the server picks itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vondrel::testing {

class Xvfb {
 public:
  // Starts Xvfb with one 1280 × 1024 screen and no TCP listener, and waits until it accepts
  // clients; nothing when Xvfb is not installed or does not start within 10 seconds.
  static std::optional<Xvfb> start();
  Xvfb(Xvfb&& other) noexcept;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();  // stops the server and reaps it

  // The value for DISPLAY, such as ":12".
  const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vondrel::testing
