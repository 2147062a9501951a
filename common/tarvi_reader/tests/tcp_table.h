#pragma once
// The kernel's table of this machine's TCP sockets, for tests that wait
// until one end of a loopback connection has seen what the other did.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zu {
namespace tq {
namespace testing {

// TCP states as the kernel numbers them.
constexpr int kTcpEstablished = 1;
constexpr int kTcpCloseWait = 8;

// The states of the listed IPv4 and IPv6 sockets with these ports (0: any).
// A socket closed by its peer's reset, or by its owner, is not listed.
inline std::vector<int> tcpStates(int localPort, int remotePort) {
    std::vector<int> states;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column heads
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (!(fields >> slot >> local >> remote >> state)) continue;
            const auto port = [](const std::string& address) {
                return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
            };
            if ((localPort == 0 || port(local) == localPort) && (remotePort == 0 || port(remote) == remotePort))
                states.push_back(std::stoi(state, nullptr, 16));
        }
    }
    return states;
}

}  // namespace testing
}  // namespace tq
}  // namespace zu
