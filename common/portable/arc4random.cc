// For the portable build: libstdc++'s static library names arc4random (std::random_device, pulled
// in by its string instantiations), which glibc has only since 2.36. This definition, from the
// kernel's random bytes, keeps every shipped file within the glibc of older distributions. It is
// hidden, so a library never offers it to the process that loads it.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random(void) {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      __builtin_trap();  // no random bytes at all: never hand out a predictable value
    }
  }
  return value;
}
