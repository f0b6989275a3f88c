// A Unix datagram socket that a test binds where the widget host would listen, to see the
// reload requests that reach it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vondrel::platform::testing {

class DatagramReceiver {
 public:
  // Binds `path`, creating its folder; a stale socket file there is replaced.
  explicit DatagramReceiver(std::filesystem::path path);
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;
  ~DatagramReceiver();

  // Waits until `count` datagrams have arrived or `timeout` has passed, and gives those received.
  std::vector<std::string> receive(std::size_t count, std::chrono::milliseconds timeout);
  // Gives whatever has arrived by now without waiting.
  std::vector<std::string> drain();
  // The bound socket, for waiting on it with poll().
  int descriptor() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace vondrel::platform::testing
