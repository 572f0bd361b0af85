// Where the service finds its files, and which local address it listens on by default.
#pragma once

#include <string>

namespace pelorn::utils {

// `path` unchanged when it exists (or its status cannot be read for a reason other than not
// existing); otherwise the executable's directory joined with `path`, unchecked, after an INFO
// "File not found, searching in same directory as binary" on the fallback logger. "" for "",
// and "" (after an ERROR on the fallback logger) when the executable's path is unknown.
std::string GetFilePath(const std::string& path);

// True when `filename` exists and is not a directory. A status query that fails for another
// reason than absence (no permission on the way) counts as existing.
bool FileExists(const std::string& filename);

// The local IPv4 address the routing table picks for the public internet, in dotted form. A UDP
// socket is connected (no datagram leaves the host) and its local address read. Without a route
// the error goes to the plain logger and the process exits with status 1.
std::string GetOutboundIP();

}  // namespace pelorn::utils
