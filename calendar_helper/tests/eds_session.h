// A session of Evolution Data Server of the test's own: a private session bus whose services
// (the source registry, the calendar factory) are started on demand with scratch home and XDG
// folders, and stopped, by their process ids, with the bus.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace vondrel::testing {

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

class EdsSession {
 public:
  // `services`: whether the bus may start the desktop's session services (else it starts none).
  explicit EdsSession(bool services = true) {
    for (const char* folder : {"home", "data", "config", "cache", "run"}) std::filesystem::create_directories(dir_ / folder);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "bus").string() << "</listen><auth>EXTERNAL</auth>"
        << (services ? "<standard_session_servicedirs/>" : "")
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    ProcessOptions options;
    options.environment = environment();
    options.errorFile = (dir_ / "bus.log").string();
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()},
        options);
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "bus"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EdsSession(const EdsSession&) = delete;
  EdsSession& operator=(const EdsSession&) = delete;
  ~EdsSession() {
    // The services the bus started for us, then the bus.
    std::vector<pid_t> services;
    for (const char* name : {"org.gnome.evolution.dataserver.Calendar8", "org.gnome.evolution.dataserver.AddressBook10",
                             "org.gnome.evolution.dataserver.Sources5", "org.gnome.evolution.dataserver.UserPrompter0",
                             "ca.desrt.dconf"}) {
      if (const auto pid = servicePid(name)) services.push_back(*pid);
    }
    for (const pid_t pid : services) ::kill(pid, SIGCONT);
    for (const pid_t pid : services) ::kill(pid, SIGTERM);
    bus_.reset();
  }

  bool running() const { return std::filesystem::exists(dir_ / "bus"); }
  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
  const TempDir& dir() const { return dir_; }

  // Everything a process of the session sees: its own home, XDG folders, bus and zone.
  Environment environment() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", address()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-system-bus").string()},
            {"GSETTINGS_BACKEND", "memory"},
            {"TZ", "Europe/Berlin"},
            {"VONDREL_CALENDAR_ROOTS", std::nullopt},
            {"VONDREL_CALENDAR_BACKEND", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  ProcessResult run(const std::vector<std::string>& argv, const std::string& input = {},
                    const Environment& changes = {}) const {
    ProcessOptions options;
    options.input = input;
    options.environment = environment();
    options.environment.insert(options.environment.end(), changes.begin(), changes.end());
    return runProcess(argv, options);
  }

  // The process that owns `name` on the bus, if any.
  std::optional<pid_t> servicePid(const std::string& name) const {
    const auto reply = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name});
    const auto at = reply.out.find("uint32 ");
    if (reply.exitStatus != 0 || at == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(reply.out.substr(at + 7)));
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
};

}  // namespace vondrel::testing
