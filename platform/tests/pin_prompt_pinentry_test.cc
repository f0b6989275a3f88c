// The pinentry prompt against small Assuan programs written by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/pin_prompt.h"
#include "testing/temp_dir.h"

namespace vondrel::platform {
namespace {

using namespace std::chrono_literals;

// A pinentry in sh that answers GETPIN with `answer`, a shell word it may compute.
std::string pinentryAnswering(const vondrel::testing::TempDir& folder, const std::string& answer) {
  const std::string program = folder / "pinentry";
  std::ofstream(program) << "#!/bin/sh\n"
                            "echo 'OK ready'\n"
                            "while read -r command rest; do\n"
                            "  case \"$command\" in\n"
                            "    GETPIN) echo \"D "
                         << answer
                         << "\"; echo OK ;;\n"
                            "    BYE) echo OK; exit 0 ;;\n"
                            "    *) echo OK ;;\n"
                            "  esac\n"
                            "done\n";
  chmod(program.c_str(), 0700);
  return program;
}

TEST(PinentryPrompt, TheProgramGetsNoDescriptorOfThisProcessButItsStandardStreams) {
  // A descriptor without close-on-exec, as libfido2 holds a key's device.
  const int device = open("/dev/null", O_RDWR);
  ASSERT_GE(device, 0);
  constexpr int held = 57;
  ASSERT_EQ(dup2(device, held), held);
  close(device);

  const vondrel::testing::TempDir folder;
  const auto program = pinentryAnswering(folder, "$(if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi)");
  auto answer = createPinentryPrompt(program)->ask(PinQuery{"login.vondrel.test", 8, false},
                                                   std::chrono::steady_clock::now() + 10s, std::stop_token());
  close(held);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->view(), "clean");
}

}  // namespace
}  // namespace vondrel::platform
