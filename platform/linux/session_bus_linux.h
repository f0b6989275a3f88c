// The session bus, as far as it can be told without loading GLib.
#pragma once

namespace vondrel::platform::session_bus {

// Whether a session bus could answer, told without loading GLib: an address that names only
// unix sockets that do not exist (or no address and no bus socket in the runtime folder, with no
// display to start one for) has none, so a terminal session without a bus pays nothing for the
// services on it (the keyring, the calendar service).
bool mayAnswer();

}  // namespace vondrel::platform::session_bus
