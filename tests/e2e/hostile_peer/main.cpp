// qov-hostile-peer: a peer that misbehaves towards a running qovd, for the end-to-end tests that
// prove the daemon survives it. Run it only inside a loopback-only network namespace.
//
//   qov-hostile-peer <command> --daemon <multiaddr>/p2p/<peer id> [flags]
//   qov-hostile-peer serve-mail
//
// Commands (attacks.h): probe, deep-json, forge-announce, forge-response, flood, mail-junk,
// mail-quota, mail-replace, envelope-republish, serve-mail. Output: JSON lines on standard
// output, the last one {"event":"done"} or {"event":"error","message":...}. Exit status 0 when
// the command ran to its end, 1 when it could not (the daemon gone, a question unanswered), 2
// for bad usage.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/e2e/hostile_peer/attacks.h"

namespace qov::hostile {

int64_t Args::Int(const std::string& name, int64_t dflt) const {
  auto it = flags.find(name);
  if (it == flags.end()) return dflt;
  try {
    size_t used = 0;
    int64_t v = std::stoll(it->second, &used);
    return used == it->second.size() ? v : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

namespace {

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> all = {
      {"probe", Probe},
      {"deep-json", DeepJSON},
      {"forge-announce", ForgeAnnounce},
      {"forge-response", ForgeResponse},
      {"flood", Flood},
      {"mail-junk", MailJunk},
      {"mail-quota", MailQuota},
      {"mail-replace", MailReplace},
      {"envelope-republish", EnvelopeRepublish},
      {"serve-mail", ServeMail},
  };
  return all;
}

int usage(const std::string& why) {
  std::cerr
      << "qov-hostile-peer: " << why
      << "\nusage: qov-hostile-peer <command> --daemon <multiaddr>/p2p/<peer id> [--flag value]..."
      << "\ncommands:";
  for (const auto& [name, _] : commands()) std::cerr << " " << name;
  std::cerr << "\n";
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  std::string name = argv[1];
  auto cmd = commands().find(name);
  if (cmd == commands().end()) return usage("unknown command " + name);
  Args args;
  for (int i = 2; i < argc; i++) {
    std::string flag = argv[i];
    if (!flag.starts_with("--") || i + 1 >= argc) return usage("bad flag " + flag);
    std::string value = argv[++i];
    if (flag == "--key") {
      args.keys.push_back(value);
    } else {
      args.flags[flag.substr(2)] = value;
    }
  }
  if (name != "serve-mail") {
    auto addr = args.flags.find("daemon");
    if (addr == args.flags.end()) return usage("--daemon is required");
    auto t = ParseTarget(addr->second);
    if (!t) return usage(t.error().message());
    args.target = t.value();
  }

  boost::asio::io_context io;
  int status = 1;
  auto run = [](Command c, asio::any_io_executor ex, Args a, int* out) -> asio::awaitable<void> {
    auto r = co_await c(ex, std::move(a));
    if (r) {
      Emit({{"event", "done"}});
      *out = 0;
    } else {
      Emit({{"event", "error"}, {"message", r.error().message()}});
    }
  };
  boost::asio::co_spawn(
      io, run(cmd->second, io.get_executor(), std::move(args), &status), [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            Emit({{"event", "error"}, {"message", std::string("bug: ") + ex.what()}});
          }
        }
        io.stop();
      });
  io.run();
  // Hosts, routers and their tasks are not taken down one by one: the process ends here.
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace qov::hostile

int main(int argc, char** argv) { return qov::hostile::Main(argc, argv); }
