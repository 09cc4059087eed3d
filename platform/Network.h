#pragma once

#include <string>
#include <vector>

namespace platform {

// The IPv4 addresses of every local interface as dotted text, in the order the
// system reports them. Throws std::runtime_error when the system cannot list them.
std::vector<std::string> LocalIPv4Addresses();

} // namespace platform
