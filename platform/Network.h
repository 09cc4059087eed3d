#pragma once

#include <string>
#include <vector>

namespace platform {

// The IPv4 addresses of every local interface as dotted text, in the order the
// system reports them. Throws std::runtime_error when the system cannot list them.
std::vector<std::string> LocalIPv4Addresses();
// The same for IPv6, each as the system prints it (a link-local address with
// its interface, "fe80::1%eth0"). Throws std::runtime_error likewise.
std::vector<std::string> LocalIPv6Addresses();

} // namespace platform
