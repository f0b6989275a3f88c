// datagram-receiver SOCKET: a stand-in widget host for process and JavaScript tests. Binds a Unix
// datagram socket at SOCKET (creating its folder), prints "ready" and a line feed once bound, then
// prints every datagram it receives as one line, in order of arrival. Ends with status 0 when its
// standard input reaches end of file, after printing the datagrams already queued; 64 on wrong
// arguments, 1 when it cannot bind or write.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/process_io.h"
#include "platform/testing/datagram_receiver.h"

namespace {

using vondrel::platform::testing::DatagramReceiver;

bool print(const std::vector<std::string>& datagrams) {
  std::string lines;
  for (const auto& datagram : datagrams) lines += datagram + '\n';
  return lines.empty() || vondrel::process_io::writeAll(STDOUT_FILENO, lines).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)vondrel::process_io::writeAll(STDERR_FILENO, "usage: datagram-receiver SOCKET\n");
    return 64;
  }
  vondrel::process_io::ignoreBrokenPipes();
  std::optional<DatagramReceiver> receiver;
  try {
    receiver.emplace(argv[1]);
  } catch (const std::exception& error) {
    (void)vondrel::process_io::writeAll(STDERR_FILENO, std::string("datagram-receiver: ") + error.what() + '\n');
    return 1;
  }
  if (!vondrel::process_io::writeAll(STDOUT_FILENO, "ready\n")) return 1;

  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {receiver->descriptor(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if ((watched[1].revents & POLLIN) && !print(receiver->drain())) return 1;
    if (watched[0].revents != 0) {
      char ignored[512];
      const ssize_t n = ::read(STDIN_FILENO, ignored, sizeof ignored);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return print(receiver->drain()) ? 0 : 1;
    }
  }
}
