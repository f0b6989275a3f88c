// What the reload requests cost by how their socket is made: a socket per datagram (what the
// addon does, three per reload), one socket per reload, or one socket kept for the process.
// Each iteration is one reload: three datagrams to a bound socket that is drained as it fills.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "testing/temp_dir.h"

namespace vondrel {
namespace {

constexpr std::string_view kKinds[] = {"VondrelNotesTasksWidget", "VondrelNotesNotesWidget", "VondrelNotesCombinedWidget"};

struct Host {
  testing::TempDir dir;
  sockaddr_un address{};
  int fd = -1;

  explicit Host(bool listening) {
    address.sun_family = AF_UNIX;
    const std::string path = (dir.path() / "widget-host.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (!listening) return;
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  ~Host() {
    if (fd >= 0) ::close(fd);
  }
  void drain() const {
    char buffer[64];
    while (fd >= 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  void send(int socket, std::string_view kind) const {
    ::sendto(socket, kind.data(), kind.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
};

int newSocket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

void BM_SocketPerDatagram(benchmark::State& state) {
  const Host host(state.range(0) != 0);
  for (auto _ : state) {
    for (const auto kind : kKinds) {
      const int fd = newSocket();
      host.send(fd, kind);
      ::close(fd);
    }
    host.drain();
  }
}
BENCHMARK(BM_SocketPerDatagram)->ArgName("listening")->Arg(0)->Arg(1);

void BM_SocketPerReload(benchmark::State& state) {
  const Host host(state.range(0) != 0);
  for (auto _ : state) {
    const int fd = newSocket();
    for (const auto kind : kKinds) host.send(fd, kind);
    ::close(fd);
    host.drain();
  }
}
BENCHMARK(BM_SocketPerReload)->ArgName("listening")->Arg(0)->Arg(1);

void BM_KeptSocket(benchmark::State& state) {
  const Host host(state.range(0) != 0);
  const int fd = newSocket();
  for (auto _ : state) {
    for (const auto kind : kKinds) host.send(fd, kind);
    host.drain();
  }
  ::close(fd);
}
BENCHMARK(BM_KeptSocket)->ArgName("listening")->Arg(0)->Arg(1);

}  // namespace
}  // namespace vondrel
