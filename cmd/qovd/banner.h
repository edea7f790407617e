// The daemon's banners on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qov::cmd {

// 53 x U+2500.
std::string Separator();

// Block 3: peer ID, API address (always shown on 127.0.0.1), mail server flag, topics and the
// host's addresses each followed by /p2p/<peer id>.
void PrintReadyBanner(const std::string& peer_id, int64_t api_port, bool mail_server,
                      const std::vector<std::string>& topics, const std::vector<std::string>& addrs);

}  // namespace qov::cmd
