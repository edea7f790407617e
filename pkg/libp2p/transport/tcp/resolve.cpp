/*
 * Expands one multiaddr into dialable IP addresses by working through a queue that starts with the
 * address itself. IP entries go to the output, DNS names become one address per lookup result, and
 * dnsaddr names put their matching records back at the front of the queue. Limits on results,
 * lookups and nesting bound the work even when records point at each other. Errors are remembered
 * but matter only if no address was found.
 */
#include "pkg/libp2p/transport/tcp/resolve.h"

#include <algorithm>
#include <deque>
#include <string_view>

#include "pkg/libp2p/transport/tcp/addr.h"

namespace qov::libp2p::tcp {

namespace {

constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

// Compares whole components, code and value. An empty suffix matches any address; the size check
// keeps the iterator below from moving before the beginning.
bool endsWith(const Multiaddr& addr, const std::vector<MultiaddrComponent>& suffix) {
  auto c = addr.Components();
  if (suffix.size() > c.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), c.end() - static_cast<long>(suffix.size()),
                    [](const MultiaddrComponent& a, const MultiaddrComponent& b) {
                      return a.code == b.code && a.value == b.value;
                    });
}

IPFamily familyOf(uint64_t code) {
  if (code == multiaddr_code::kDns4) return IPFamily::kV4;
  if (code == multiaddr_code::kDns6) return IPFamily::kV6;
  return IPFamily::kAny;
}

}  // namespace

// The parameters are taken by value because the coroutine suspends during lookups and must own
// what it uses.
Task<std::vector<Multiaddr>> ResolveAddr(std::shared_ptr<Resolver> resolver, Multiaddr addr,
                                         ResolveOptions options) {
  struct Item {
    Multiaddr addr;
    int depth;
  };
  std::deque<Item> work{{addr, 0}};
  std::vector<Multiaddr> out;
  size_t lookups = 0;
  std::optional<Error> last_err;
  // Drops duplicates, which arise when several names lead to the same host, and enforces the
  // result limit inside the loop over one lookup's addresses.
  auto add = [&](Multiaddr m) {
    if (out.size() < options.max_results && std::find(out.begin(), out.end(), m) == out.end()) {
      out.push_back(std::move(m));
    }
  };

  while (!work.empty() && out.size() < options.max_results) {
    Item item = std::move(work.front());
    work.pop_front();
    AddrKind kind = Classify(item.addr);
    if (kind == AddrKind::kIP) {
      add(std::move(item.addr));
      continue;
    }
    if (kind == AddrKind::kOther) continue;
    // With max_lookups at 32, the 33rd name ends the whole resolution; addresses found so far are
    // still returned.
    if (lookups++ == options.max_lookups) {
      last_err = Error("resolve " + addr.ToString() + ": too many lookups", ErrorKind::kLimit);
      break;
    }
    auto host = item.addr.Components()[0];
    std::string name = host.ValueText();

    if (kind == AddrKind::kDNS) {
      auto ips = co_await resolver->LookupIP(name, familyOf(host.code));
      if (!ips) {
        last_err = std::move(ips).error();
        continue;
      }
      for (const auto& ip : ips.value()) add(ReplaceHost(item.addr, ip));
      continue;
    }

    // /dnsaddr
    if (item.depth >= options.max_depth) {
      last_err = Error("resolve " + addr.ToString() + ": dnsaddr records nested too deep",
                       ErrorKind::kLimit);
      continue;
    }
    auto records = co_await resolver->LookupTXT("_dnsaddr." + name);
    if (!records) {
      last_err = std::move(records).error();
      continue;
    }
    auto suffix = AfterFirst(item.addr).Components();
    std::vector<Item> found;
    for (const auto& rec : records.value()) {
      if (!rec.starts_with(kDnsaddrPrefix)) continue;
      auto m = Multiaddr::FromString(std::string_view(rec).substr(kDnsaddrPrefix.size()));
      // Malformed records and those for another peer are skipped without setting an error.
      if (!m || !endsWith(m.value(), suffix)) continue;
      found.push_back({std::move(m).value(), item.depth + 1});
    }
    // Depth first, so the addresses keep the order of the records.
    work.insert(work.begin(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
  }

  // One successful branch hides the failures of the others.
  if (out.empty()) {
    if (last_err) co_return std::move(*last_err);
    co_return Error("resolve " + addr.ToString() + ": no tcp addresses", ErrorKind::kNotFound);
  }
  co_return out;
}

}  // namespace qov::libp2p::tcp
