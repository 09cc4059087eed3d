/*
 * Lists the addresses of the machine's interfaces as text, through GetAdaptersAddresses on Windows
 * and getifaddrs elsewhere. Either way the code walks a linked list from the system, keeps the
 * entries of the wanted family and turns each into a string. IPv6 addresses pass through
 * TSocketAddress and FormatAddress on both systems. Loopback addresses are not filtered out.
 */
#include "platform/Network.h"
#include "platform/Sockets.h"

#include <cstring>

#include <stdexcept>

#ifdef _WIN32
// winsock2.h must come before iphlpapi.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <vector>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

namespace platform {

#ifdef _WIN32

namespace {

std::vector<std::string> LocalAddresses(ULONG AFamily) {
    std::vector<std::string> result;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // When the buffer is too small the call writes the size it needs into size, so the next round
    // allocates that much. The need can grow between two calls, hence up to three tries; an
    // overflow on the last one ends in the exception below.
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = GetAdaptersAddresses(AFamily,
                                  GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // No address of this family is an empty list, not a failure.
    if (rc == ERROR_NO_DATA)
        return result;
    if (rc != NO_ERROR)
        throw std::runtime_error("GetAdaptersAddresses failed with error " + std::to_string(rc));
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (!address || address->sa_family != AFamily)
                continue;
            if (AFamily == AF_INET) {
                char text[INET_ADDRSTRLEN] = {};
                // The address is stored in network byte order, so its bytes already stand in
                // dotted order: C0 A8 01 0A gives 192.168.1.10.
                const unsigned char* b =
                    reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
                snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
                result.emplace_back(text);
                continue;
            }
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
            TSocketAddress any;
            any.IPv6 = true;
            std::memcpy(any.Address6.data(), &v6->sin6_addr, any.Address6.size());
            any.ScopeId = v6->sin6_scope_id;
            result.push_back(FormatAddress(any));
        }
    }
    return result;
}

} // namespace

std::vector<std::string> LocalIPv4Addresses() {
    return LocalAddresses(AF_INET);
}

std::vector<std::string> LocalIPv6Addresses() {
    return LocalAddresses(AF_INET6);
}

#else

std::vector<std::string> LocalIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw std::runtime_error("getifaddrs failed");
    std::vector<std::string> result;
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read. One with several addresses appears once for each.
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            result.emplace_back(text);
    }
    freeifaddrs(list);
    return result;
}

std::vector<std::string> LocalIPv6Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw std::runtime_error("getifaddrs failed");
    std::vector<std::string> result;
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET6)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in6*>(item->ifa_addr);
        TSocketAddress any;
        any.IPv6 = true;
        std::memcpy(any.Address6.data(), &address->sin6_addr, any.Address6.size());
        // The same link-local address can exist on several interfaces; the scope id tells them
        // apart.
        any.ScopeId = address->sin6_scope_id;
        result.push_back(FormatAddress(any));
    }
    freeifaddrs(list);
    return result;
}

#endif

} // namespace platform
