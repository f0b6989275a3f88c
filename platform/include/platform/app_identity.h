// Who the running application is and what its signature entitles it to: the inputs of the
// passkey addon's association check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vondrel::platform {

struct AppIdentity {
  std::string bundleIdentifier;  // "" when the application has none
  // The three entitlement values; nothing when the entitlement is missing or of another type.
  std::optional<std::vector<std::string>> associatedDomains;  // "com.apple.developer.associated-domains"
  std::optional<std::string> applicationIdentifier;           // "com.apple.application-identifier"
  std::optional<std::string> teamIdentifier;                  // "com.apple.developer.team-identifier"
};

// What a Linux build is signed with. Linux has no code signatures, so these compiled-in values
// stand in for the entitlements.
struct AppSigning {
  std::string associatedDomain;  // the web-credentials domain; "" when none is configured
  std::string teamIdentifier;
  // The bundle identifier taken outside a sandbox; "" to take none.
  std::string unsandboxedBundleIdentifier;
  // Where the Flatpak sandbox records the application it runs.
  std::filesystem::path sandboxRecord = "/.flatpak-info";
};

// The running application's identity on Linux. The bundle identifier is the Flatpak application
// id that the sandbox records (key "name" of group "Application"); outside a sandbox it is
// `unsandboxedBundleIdentifier`. The entitlements are those of `signing`: associated domains
// ["webcredentials:" + domain] when a domain is configured, the team identifier, and the
// application identifier team + "." + bundle identifier when there is a bundle identifier.
AppIdentity linuxAppIdentity(const AppSigning& signing);

// The application id in a Flatpak sandbox record, or nothing when the file is absent,
// unreadable or has none.
std::optional<std::string> flatpakApplicationId(const std::filesystem::path& sandboxRecord);

}  // namespace vondrel::platform
