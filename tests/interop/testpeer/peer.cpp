/*
 * Turns command-line flags into a running libp2p host and drives it with JSON commands read line
 * by line from standard input. Peer::Start builds the host, then the requested services on top of
 * it, and emits "ready" last. ReadCommands spawns Impl::Handle for a command without waiting for
 * it, so answers can come out of order and are matched by "id". Names that the built-in branches
 * don't know are offered to the optional service objects, which stay null unless asked for. State
 * in Impl is used without locks, which relies on main running the io_context on a single thread.
 */
#include "tests/interop/testpeer/peer.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/protocol/identify/identify.h"
#include "pkg/libp2p/protocol/perf/perf.h"
#include "pkg/libp2p/protocol/ping/ping.h"
#include "pkg/libp2p/transport/tcp/tcp.h"
#include "pkg/util/bytes.h"
#include "tests/interop/testpeer/dcutr_cmds.h"
#include "tests/interop/testpeer/kad_cmds.h"
#include "tests/interop/testpeer/pubsub_cmds.h"
#include "tests/interop/testpeer/relay_cmds.h"

namespace qov::testpeer {

namespace asio = boost::asio;
using namespace libp2p;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::ordered_json;

// EchoOnce opens this protocol and ServeEcho answers it; the other side of a test has to register
// the same string, or the stream can't be negotiated.
constexpr const char* kEcho = "/qov-test/echo/1.0.0";

// Walks argv once and stops at the first error, so the caller gets either a complete Options or
// the message for one bad flag. Flags that aren't given keep the defaults set in peer.h.
Result<Options> ParseFlags(int argc, char** argv) {
  Options o;
  bool listen_given = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value isn't parsed as a flag in the next round. It must
    // therefore be called once per value wanted; the kad and autonat parsers receive it under the
    // same rule.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return Error("flag needs a value: " + a);
      return std::string(argv[++i]);
    };
    if (a == "--listen") {
      QOV_TRY(auto v, value());
      // The first --listen replaces the default address and later ones add to it, so the default
      // is not listened on beside the given ones.
      if (!listen_given) o.listen.clear();
      listen_given = true;
      o.listen.push_back(v);
    } else if (a == "--key-seed") {
      QOV_TRY(o.key_seed_hex, value());
    } else if (a == "--services") {
      QOV_TRY(auto v, value());
      o.services.clear();
      // Empty items are skipped: "identify,,ping" gives "identify" from 0 to 8, nothing at 9 and
      // "ping" from 10 to 14, then pos becomes 15 and the loop ends. An empty value leaves the
      // list empty, so no service starts. Names aren't checked here; one that Start doesn't ask
      // for has no effect.
      for (size_t pos = 0; pos <= v.size();) {
        size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        if (comma > pos) o.services.push_back(v.substr(pos, comma - pos));
        pos = comma + 1;
      }
    } else if (a == "--security") {
      QOV_TRY(auto v, value());
      if (v == "noise") o.security = {"/noise"};
      else if (v == "tls") o.security = {"/tls/1.0.0"};
      else if (v == "both") o.security = {"/tls/1.0.0", "/noise"};
      else return Error("unknown security " + v);
    } else if (a.starts_with("--kad-")) {
      // The parser returns false for a flag it doesn't know and an error for a bad value; both end
      // the parsing, with different messages.
      QOV_TRY(bool known, ParseKadFlag(a, value, o.kad));
      if (!known) return Error("unknown flag " + a);
    } else if (a.starts_with("--autonat-")) {
      QOV_TRY(bool known, ParseAutonatFlag(a, value, o.autonat));
      if (!known) return Error("unknown flag " + a);
    } else {
      return Error("unknown flag " + a);
    }
  }
  return o;
}

// Holds what the commands work on. The host is declared before the services built on it, and
// members are destroyed in reverse order, so Impl lets go of the services first. A null service
// pointer means that the service wasn't requested, and is tested before use.
struct Peer::Impl {
  asio::any_io_executor ex;
  Options opts;
  std::shared_ptr<host::BasicHost> host;
  std::shared_ptr<identify::Service> id;
  std::unique_ptr<ping::Service> ping_service;
  std::unique_ptr<perf::Service> perf_service;
  std::unique_ptr<KadCommands> kad;
  std::unique_ptr<PubSubCmds> pubsub;
  std::unique_ptr<AutonatCommands> autonat;
  std::shared_ptr<dcutr::Service> dcutr;
  std::unique_ptr<RelayCommands> relay;
  bool has(const std::string& s) const {
    return std::find(opts.services.begin(), opts.services.end(), s) != opts.services.end();
  }

  // Writes one event as one line: dump() without indentation escapes line breaks inside strings,
  // so a reader can split the output on newlines. The flush is needed because output to a pipe is
  // buffered and the test would otherwise wait for an event already written. It is static so that
  // it can be handed to the services as a plain callback.
  static void Emit(const json& j) {
    std::cout << j.dump() << "\n";
    std::cout.flush();
  }
  // Answers start {"event":...,"id":...}, as the js peer's do (lib.sh relies on it).
  static void Fail(const json& cmd, const std::string& message) {
    // ordered_json keeps insertion order, so the order of these assignments is the order on the
    // wire. The "id" is left out when the command had none.
    json e{{"event", "error"}};
    if (cmd.contains("id")) e["id"] = cmd["id"];
    e["cmd"] = cmd.value("cmd", "");
    e["message"] = message;
    Emit(e);
  }
  // Names the answer after the command and then copies the fields in. A field called "event" or
  // "id" would overwrite the value set here, so callers leave those two out.
  static void Answer(const json& cmd, const json& fields) {
    json j{{"event", cmd.value("cmd", "")}};
    if (cmd.contains("id")) j["id"] = cmd["id"];
    for (auto& [k, v] : fields.items()) j[k] = v;
    Emit(j);
  }

  // The peer a command names: "addr" is dialled, "peer" must be known.
  Task<PeerId> Target(const json& cmd) {
    // "addr" wins when both are given. Connecting here means that a command such as ping or echo
    // can dial and act in one step, while with "peer" nothing is dialled at this point.
    if (cmd.contains("addr")) {
      QOV_CO_TRY(auto ma, Multiaddr::FromString(cmd["addr"].get<std::string>()));
      QOV_CO_TRY(auto info, AddrInfoFromMultiaddr(ma));
      QOV_CO_TRY(co_await host->Connect(Context::Background(), info));
      co_return info.id;
    }
    co_return PeerId::Decode(cmd.value("peer", ""));
  }

  // The period of 251 doesn't divide the power-of-two buffer sizes, so blocks that are lost,
  // repeated or swapped show up in the comparison: offset 0 holds 0, but offset 65536 holds 25.
  static Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i % 251);
    return b;
  }

  // One echo stream: write while reading, close our side, compare.
  Task<void> EchoOnce(PeerId p, size_t bytes, size_t chunk) {
    std::vector<std::string> protocols{kEcho};
    QOV_CO_TRY(auto s, co_await host->NewStream(Context::Background(), p, protocols,
                                                host::NewStreamOptions{.allow_limited = true}));
    // Must outlive the writer, which takes it by reference; this coroutine's frame keeps it until
    // both halves have finished.
    Bytes out = Pattern(bytes);
    // Closing the write side after the last chunk is what lets ServeEcho see the end of input,
    // close its own side and so end the reader's loop.
    auto writer = [](std::shared_ptr<Stream> s, const Bytes& out, size_t chunk) -> Task<void> {
      for (size_t off = 0; off < out.size(); off += chunk) {
        QOV_CO_TRY(co_await s->Write(BytesView(out).subspan(off, std::min(chunk, out.size() - off))));
      }
      co_return co_await s->CloseWrite();
    };
    auto reader = [](std::shared_ptr<Stream> s, size_t want) -> Task<Bytes> {
      Bytes in;
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n) {
          // End of stream is the normal way out and yields what was collected; other errors are
          // returned as they are.
          if (n.error().Is(ErrorKind::kEof)) break;
          co_return n.error();
        }
        in.insert(in.end(), buf.begin(), buf.begin() + n.value());
        // One byte too many already proves a mismatch, so the reader stops instead of collecting
        // without bound from a peer that keeps sending.
        if (in.size() > want) break;
      }
      co_return in;
    };
    // Both halves have to run together: the echo server writes a block back before it reads the
    // next one, so with a large payload a client that wrote everything first could fill the
    // flow-control windows both ways and stall. A chunk of 0 is raised to 1, since the writer's
    // offset would otherwise never advance.
    auto [w, r] = co_await (writer(s, out, std::max<size_t>(chunk, 1)) && reader(s, bytes));
    QOV_CO_TRY(w);
    QOV_CO_TRY(auto in, r);
    s->Close();
    if (in != out) co_return Error("echo mismatch: sent " + std::to_string(out.size()) + ", got " + std::to_string(in.size()));
    co_return Ok();
  }

  // Serves one inbound echo stream, sending a block back before reading the next, so memory stays
  // at one buffer whatever the size. A failed read counts as the end of input and still reports
  // the total; a failed write ends without an event.
  static asio::awaitable<void> ServeEcho(std::shared_ptr<Stream> s) {
    std::vector<uint8_t> buf(1 << 16);
    uint64_t total = 0;
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
      total += n.value();
      if (!co_await s->Write(BytesView(buf.data(), n.value()))) co_return;
    }
    (void)co_await s->CloseWrite();
    Emit(json{{"event", "echo-served"}, {"peer", s->Conn().remote_peer.ToBase58()}, {"bytes", total}});
  }

  // Builds the event from what the peerstore holds and asks nothing of the network, so it is meant
  // to run after an identify exchange has stored its results. Absent version strings become "".
  // The identify command and the kIdentified event share it.
  json IdentifyEvent(const PeerId& p) {
    json j{{"event", "identify"}, {"peer", p.ToBase58()}};
    j["protocols"] = host->Peers().Protocols(p);
    json addrs = json::array();
    for (auto& a : host->Peers().Addrs(p)) addrs.push_back(a.ToString());
    j["listenAddrs"] = addrs;
    json certified = json::array();
    for (auto& a : host->Peers().CertifiedAddrs(p)) certified.push_back(a.ToString());
    j["certifiedAddrs"] = certified;
    j["agentVersion"] = host->Peers().Get(p, std::string(identify::kAgentVersionKey)).value_or("");
    j["protocolVersion"] = host->Peers().Get(p, std::string(identify::kProtocolVersionKey)).value_or("");
    return j;
  }

  // Runs one command; its branches end in a single Answer or Fail. The command is taken by value
  // because the coroutine suspends and can't rely on the caller's copy.
  asio::awaitable<void> Handle(json cmd) {
    std::string name = cmd.value("cmd", "");
    // Taken before Target runs, so the "ms" that echo, streams and perf report includes dialling
    // when the command gave an "addr".
    auto started = std::chrono::steady_clock::now();
    auto ms = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };
    if (name == "dial") {
      auto p = co_await Target(cmd);
      if (!p) co_return Fail(cmd, p.error().message());
      auto conns = host->ConnsToPeer(p.value());
      json j{{"peer", p.value().ToBase58()}};
      // The list can be empty if the connection has gone again by now; the answer then carries
      // only the peer. With several connections, the last one listed is described.
      if (!conns.empty()) j["remoteAddr"] = conns.back().remote_addr.ToString();
      if (!conns.empty()) {
        j["encryption"] = conns.back().security;
        j["muxer"] = conns.back().muxer;
        j["limited"] = conns.back().limited;
      }
      co_return Answer(cmd, j);
    }
    if (name == "ping") {
      auto p = co_await Target(cmd);
      if (!p) co_return Fail(cmd, p.error().message());
      auto rtt = co_await ping::Ping(*host, Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), p.value());
      if (!rtt) co_return Fail(cmd, rtt.error().message());
      co_return Answer(cmd, json{{"peer", p.value().ToBase58()},
                                 {"rtt", std::chrono::duration<double, std::milli>(rtt.value()).count()}});
    }
    if (name == "identify") {
      auto p = co_await Target(cmd);
      if (!p) co_return Fail(cmd, p.error().message());
      if (!id) co_return Fail(cmd, "identify not enabled");
      auto r = co_await id->IdentifyPeer(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), p.value());
      if (!r) co_return Fail(cmd, r.error().message());
      json j = IdentifyEvent(p.value());
      // Answer sets the event itself, from the command's name.
      j.erase("event");
      co_return Answer(cmd, j);
    }
    if (name == "echo") {
      auto p = co_await Target(cmd);
      if (!p) co_return Fail(cmd, p.error().message());
      size_t bytes = cmd.value("bytes", 1024), chunk = cmd.value("chunk", 65536);
      auto r = co_await EchoOnce(p.value(), bytes, chunk);
      // A failed echo is still an answer, with "ok" false and the reason in "message"; the error
      // event is kept for a target that couldn't be resolved or reached.
      json j{{"peer", p.value().ToBase58()}, {"ok", bool(r)}, {"bytes", bytes}, {"ms", ms()}};
      if (!r) j["message"] = r.error().message();
      co_return Answer(cmd, j);
    }
    if (name == "streams") {
      auto p = co_await Target(cmd);
      if (!p) co_return Fail(cmd, p.error().message());
      int count = cmd.value("count", 200);
      size_t bytes = cmd.value("bytes", 1024);
      int failed = 0, done = 0;
      std::string first_error;
      // Serves as a signal and not as a clock: it never expires, and the last echo to finish
      // cancels it to wake this coroutine.
      auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      for (int i = 0; i < count; i++) {
        // The counters are captured by reference, so this frame has to stay suspended until the
        // last echo is done. Plain ints suffice because the echoes interleave on one thread.
        asio::co_spawn(ex, [this, p, bytes, &failed, &done, &first_error, timer, count]() -> asio::awaitable<void> {
          auto r = co_await EchoOnce(p.value(), bytes, 65536);
          if (!r) {
            failed++;
            if (first_error.empty()) first_error = r.error().message();
          }
          if (++done == count) timer->cancel();
        }, asio::detached);
      }
      // With a count of 0 nothing would ever cancel the timer, so the wait is skipped and the
      // answer has "ok" true. as_tuple returns the cancellation as a value where plain
      // use_awaitable would throw.
      if (count > 0) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      json j{{"peer", p.value().ToBase58()}, {"ok", failed == 0}, {"count", count},
             {"failed", failed}, {"bytes", bytes}, {"ms", ms()}};
      if (!first_error.empty()) j["message"] = first_error;
      co_return Answer(cmd, j);
    }
    if (name == "perf") {
      auto p = co_await Target(cmd);
      if (!p) co_return Fail(cmd, p.error().message());
      uint64_t up = cmd.value("upload", 0), down = cmd.value("download", 0);
      auto r = co_await perf::Perf(*host, Context::Background(), p.value(), up, down);
      if (!r) co_return Fail(cmd, r.error().message());
      co_return Answer(cmd, json{{"peer", p.value().ToBase58()}, {"upload", up}, {"download", down},
                                 {"uploadMs", std::chrono::duration<double, std::milli>(r.value().upload_time).count()},
                                 {"downloadMs", std::chrono::duration<double, std::milli>(r.value().download_time).count()},
                                 {"ms", ms()}});
    }
    if (name == "ping-many") {
      auto p = co_await Target(cmd);
      if (!p) co_return Fail(cmd, p.error().message());
      int count = cmd.value("count", 1000);
      // The pings share one stream and run one after another, so the samples leave out the cost of
      // opening a stream. The first failure fails the whole command without partial figures.
      auto stream = co_await ping::PingStream::Open(*host, Context::Background(), p.value());
      if (!stream) co_return Fail(cmd, stream.error().message());
      std::vector<ping::Duration> rtts;
      for (int i = 0; i < count; i++) {
        auto rtt = co_await stream.value()->Ping();
        if (!rtt) co_return Fail(cmd, rtt.error().message());
        rtts.push_back(rtt.value());
      }
      (void)co_await stream.value()->Close();
      auto st = ping::Summarize(rtts);
      auto us = [](ping::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
      co_return Answer(cmd, json{{"peer", p.value().ToBase58()}, {"count", st.count},
                                 {"medianUs", us(st.median)}, {"p99Us", us(st.p99)},
                                 {"minUs", us(st.min)}, {"maxUs", us(st.max)}});
    }
    if (name == "dial-bench") {
      // count times: a new connection, identify over it, close it.
      auto ma = Multiaddr::FromString(cmd.value("addr", ""));
      if (!ma) co_return Fail(cmd, ma.error().message());
      auto info = AddrInfoFromMultiaddr(ma.value());
      if (!info) co_return Fail(cmd, info.error().message());
      if (!id) co_return Fail(cmd, "identify not enabled");
      int count = cmd.value("count", 100);
      for (int i = 0; i < count; i++) {
        if (auto r = co_await host->Connect(Context::Background(), info.value()); !r) {
          co_return Fail(cmd, r.error().message());
        }
        auto idr = co_await id->IdentifyPeer(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)),
                                             info.value().id);
        if (!idr) co_return Fail(cmd, idr.error().message());
        // Dropped so that the next round has to set up a connection again; otherwise later rounds
        // would measure a peer that is already connected.
        host->ClosePeer(info.value().id);
      }
      // Read once so that both figures agree: 100 rounds in 500 ms give 100 / 0.5 = 200 per
      // second.
      double elapsed = ms();
      co_return Answer(cmd, json{{"count", count}, {"ms", elapsed}, {"perSecond", count / (elapsed / 1000)}});
    }
    if (name == "connections") {
      json list = json::array();
      for (auto& p : host->ConnectedPeers()) {
        // One entry per connection, so a peer connected twice is listed twice.
        for (auto& c : host->ConnsToPeer(p)) {
          list.push_back(json{{"peer", p.ToBase58()}, {"remoteAddr", c.remote_addr.ToString()},
                              {"direction", c.outbound ? "outbound" : "inbound"},
                              {"encryption", c.security}, {"muxer", c.muxer}});
        }
      }
      co_return Answer(cmd, json{{"connections", list}});
    }
    if (name == "hangup") {
      auto p = PeerId::Decode(cmd.value("peer", ""));
      if (!p) co_return Fail(cmd, p.error().message());
      host->ClosePeer(p.value());
      co_return Answer(cmd, json{{"peer", p.value().ToBase58()}});
    }
    // PubSubCmds::Handle returns a result and can't say that a command isn't its own, hence the
    // test by name first. The handlers below return false for a foreign command and otherwise
    // report through Answer and Fail themselves. When a service is off, its commands end as
    // unknown.
    if (pubsub && PubSubCmds::Handles(name)) {
      auto r = co_await pubsub->Handle(cmd);
      if (!r) co_return Fail(cmd, r.error().message());
      co_return Answer(cmd, r.value());
    }
    if (kad && co_await kad->Handle(cmd, Answer, Fail)) co_return;
    if (autonat && co_await autonat->Handle(cmd, Answer, Fail)) co_return;
    if (relay && co_await relay->Handle(cmd, Answer, Fail)) co_return;
    Fail(cmd, "unknown command " + name);
  }
};

// Defined here because Impl is incomplete in peer.h, and unique_ptr needs the full type to delete
// it.
Peer::~Peer() = default;

// Collects the host options, creates the host, attaches the services, then subscribes and reports
// "ready". The first error returns at once, before "ready" is emitted. The peer has to be owned by
// a shared_ptr, since ReadCommands calls shared_from_this.
Result<std::shared_ptr<Peer>> Peer::Start(asio::any_io_executor ex, Options opts) {
  auto peer = std::make_shared<Peer>();
  peer->impl_ = std::make_unique<Impl>();
  Impl& im = *peer->impl_;
  im.ex = ex;
  im.opts = opts;
  host::HostOptions ho;
  for (auto& l : opts.listen) {
    QOV_TRY(auto ma, Multiaddr::FromString(l));
    ho.listen.push_back(ma);
  }
  if (!opts.key_seed_hex.empty()) {
    Bytes seed;
    if (!HexDecode(opts.key_seed_hex, &seed)) return Error("bad --key-seed");
    QOV_TRY(auto key, crypto::Ed25519PrivateKey::FromSeed(seed));
    ho.key = key;
  }
  ho.security = opts.security;
  ho.transports = {std::make_shared<tcp::Transport>(ex)};
  std::shared_ptr<relay::Transport> circuit;
  if (im.has("circuit")) {
    // The relay transport is created before the host because the host takes its transports at
    // construction; the same object goes to RelayCommands::Start below.
    circuit = RelayCommands::NewTransport(ex);
    ho.transports.push_back(circuit);
    auto any = Multiaddr::FromString("/p2p-circuit").value();
    // Added only if --listen didn't already name it, so the circuit address isn't listened on
    // twice.
    if (std::find(ho.listen.begin(), ho.listen.end(), any) == ho.listen.end()) ho.listen.push_back(any);
  }
  QOV_TRY(im.host, host::NewBasicHost(ex, ho));
  if (im.has("identify")) im.id = identify::Service::New(*im.host);
  if (im.has("ping")) im.ping_service = std::make_unique<ping::Service>(*im.host);
  if (im.has("perf")) im.perf_service = std::make_unique<perf::Service>(*im.host);
  if (im.has("echo")) {
    // Lets echo run over limited, that is relayed, connections too; EchoOnce sets the matching
    // option when it opens the stream.
    im.host->SetStreamHandler(kEcho, Impl::ServeEcho, host::StreamHandlerOptions{.allow_limited = true});
  }
  if (circuit) im.relay = RelayCommands::Start(im.host, circuit, Impl::Emit);
  if (im.has("dcutr")) im.dcutr = StartDcutr(im.host, Impl::Emit);
  if (im.has("kad")) {
    QOV_TRY(im.kad, KadCommands::Start(*im.host, opts.kad));
  }
  if (im.has("gossipsub") || im.has("floodsub")) {
    // Floodsub alone is used only when "gossipsub" is absent; with both names given, the router
    // keeps its default protocols.
    QOV_TRY(im.pubsub, PubSubCmds::Start(*im.host, !im.has("gossipsub"), Impl::Emit));
  }
  if (im.has("autonat")) {
    QOV_TRY(im.autonat, AutonatCommands::Start(*im.host, opts.autonat, Impl::Emit));
  }
  // A raw pointer, because Impl owns the host: a handler holding the peer's shared_ptr would make
  // a cycle and the peer would never be freed.
  Impl* raw = &im;
  im.host->Subscribe([raw](const HostEvent& e) {
    if (e.kind == HostEvent::kConnected) {
      auto conns = raw->host->ConnsToPeer(e.peer);
      json j{{"event", "connected"}, {"peer", e.peer.ToBase58()}};
      if (!conns.empty()) {
        j["remoteAddr"] = conns.back().remote_addr.ToString();
        j["direction"] = conns.back().outbound ? "outbound" : "inbound";
        j["encryption"] = conns.back().security;
        j["muxer"] = conns.back().muxer;
      }
      Impl::Emit(j);
    } else if (e.kind == HostEvent::kDisconnected) {
      Impl::Emit(json{{"event", "disconnected"}, {"peer", e.peer.ToBase58()}});
    } else if (e.kind == HostEvent::kIdentified) {
      Impl::Emit(raw->IdentifyEvent(e.peer));
    }
  });
  json addrs = json::array();
  // With the peer ID appended, an address can be used directly as the "addr" of a command on the
  // other side.
  for (auto& a : im.host->Addrs()) addrs.push_back(a.ToString() + "/p2p/" + im.host->ID().ToBase58());
  Impl::Emit(json{{"event", "ready"}, {"peerId", im.host->ID().ToBase58()}, {"addrs", addrs}});
  return peer;
}

asio::awaitable<void> Peer::ReadCommands() {
  // Keeps the peer alive while the loop is suspended, whatever the caller does with its own
  // pointer.
  auto self = shared_from_this();
  // The descriptor object closes what it owns, so it gets a duplicate and standard input itself
  // stays open.
  asio::posix::stream_descriptor in(impl_->ex, ::dup(0));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // n counts up to and including the newline, and the buffer may already hold the start of the
    // next command. For {"cmd":"exit"} n is 15: 14 bytes are parsed, 15 are consumed and the rest
    // stays for the next round. Text without a final newline at end of input isn't run.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 1);
    buf.consume(n);
    // Exceptions are turned off, so bad input gives a discarded value and an error event, and the
    // loop goes on. Valid JSON that isn't an object, such as [1], is refused as well.
    auto cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) {
      Impl::Emit(json{{"event", "error"}, {"cmd", ""}, {"message", "bad json"}});
      continue;
    }
    // Gets no answer. Leaving the loop completes the coroutine, on which main stops the
    // io_context, so commands still running are not waited for.
    if (cmd.value("cmd", "") == "exit") break;
    // Commands run concurrently, as the js peer's do.
    asio::co_spawn(impl_->ex, [self, cmd]() -> asio::awaitable<void> { co_await self->impl_->Handle(cmd); },
                   asio::detached);
  }
}

// Closes the services before the host they work on. main calls it once the io_context has stopped.
// The host needs no null test, as Start returns a peer only after creating it.
void Peer::Close() {
  if (impl_->dcutr) impl_->dcutr->Close();
  if (impl_->kad) impl_->kad->Close();
  if (impl_->autonat) impl_->autonat->Close();
  if (impl_->relay) impl_->relay->Close();
  if (impl_->pubsub) impl_->pubsub->Close();
  if (impl_->id) impl_->id->Close();
  if (impl_->ping_service) impl_->ping_service->Close();
  if (impl_->perf_service) impl_->perf_service->Close();
  impl_->host->Close();
}

}  // namespace qov::testpeer
