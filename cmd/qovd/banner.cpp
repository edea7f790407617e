/*
 * Assembles the whole ready banner, rule lines included, in one string and hands it to PrintOut in
 * a single call.
 */
#include "cmd/qovd/banner.h"

#include "pkg/util/gofmt.h"
#include "pkg/util/log.h"

namespace qov::cmd {

std::string Separator() {
  std::string s;
  // U+2500 takes three bytes in UTF-8, so the result is 53 characters wide but 159 bytes long.
  for (int i = 0; i < 53; i++) s += "\u2500";
  return s;
}

void PrintReadyBanner(const std::string& peer_id, int64_t api_port, bool mail_server,
                      const std::vector<std::string>& topics, const std::vector<std::string>& addrs) {
  std::string out = "\n📡 QOV Node Ready\n" + Separator() + "\n";
  out += fmt::format("  PeerID:     {}\n", peer_id);
  out += fmt::format("  API:        http://127.0.0.1:{}\n", api_port);
  out += fmt::format("  Mail Server: {}\n", FormatBool(mail_server));
  out += fmt::format("  Topics:     {}\n", FormatList(topics));
  for (size_t i = 0; i < addrs.size(); i++) {
    out += fmt::format("  Addr[{}]: {}/p2p/{}\n", i, addrs[i], peer_id);
  }
  out += Separator() + "\n";
  PrintOut(out);
}

}  // namespace qov::cmd
