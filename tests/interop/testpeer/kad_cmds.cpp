// Commands (JSON lines), answers as the js peer gives them:
//   {"cmd":"kad-put","key"|"keyHex","value"|"valueHex"}   -> {"key"}
//   {"cmd":"kad-get","key"|"keyHex"}                      -> {"key","value","valueHex"}
//   {"cmd":"kad-find-peer","peer"}                        -> {"peer","addrs"}
//   {"cmd":"kad-provide","cid"}                           -> {"cid"}
//   {"cmd":"kad-find-providers","cid","max"}              -> {"cid","providers":[{peer,addrs}]}
//   {"cmd":"kad-routing-table"}                           -> {"size","peers"}
//   {"cmd":"kad-bootstrap"}                               -> {"size"}  (looks up our own ID)
//   {"cmd":"kad-make-record","kind":"pk"|"ipns","seedHex","value","sequence","validSeconds"}
//        a record of the Ed25519 key with that seed -> {"keyHex","valueHex","peer"}
#include "tests/interop/testpeer/kad_cmds.h"

#include "pkg/libp2p/kad/dht.h"
#include "pkg/libp2p/kad/ipns.h"
#include "pkg/libp2p/multiformats/multibase.h"
#include "pkg/libp2p/multiformats/multihash.h"
#include "pkg/libp2p/multiformats/varint.h"

namespace qov::testpeer {

using namespace libp2p;
using Json = KadCommands::Json;

namespace {

// One deadline for a whole command, including all the network steps it waits for.
constexpr auto kTimeout = std::chrono::seconds(120);

// Takes every value of the listed namespaces as it is.
class AcceptAll final : public kad::Validator {
 public:
  Result<void> Validate(std::string_view, BytesView, SysTime) const override { return Ok(); }
  // Index 0 picks the first value received, so for these namespaces no record counts as better
  // than another.
  size_t Select(std::string_view, const std::vector<BytesView>&) const override { return 0; }
};

// Reads a field given as text or, under the name plus "Hex", as hex: "value":"hi" and
// "valueHex":"6869" give the same two bytes. The text form wins when both are present.
Result<Bytes> bytesField(const Json& cmd, const std::string& name) {
  if (cmd.contains(name) && cmd[name].is_string()) return ToBytes(cmd[name].get<std::string>());
  std::string hex = cmd.value(name + "Hex", "");
  Bytes out;
  if (!HexDecode(hex, &out)) return Error("bad " + name + "Hex");
  // Tells an absent field from one that is present but empty.
  if (out.empty() && !cmd.contains(name + "Hex")) return Error("missing " + name);
  return out;
}

// The multihash of a CID: CIDv0 ("Qm...", a bare base58 multihash) or a multibase CIDv1.
Result<Bytes> cidMultihash(const std::string& text) {
  // Has to come before the multibase decode: a CIDv0 carries no multibase prefix, so its "Q" would
  // be taken for one. 46 characters is the base58 length of a 34-byte SHA-256 multihash.
  if (text.size() == 46 && text.starts_with("Qm")) return multiformats::Base58Decode(text);
  QOV_TRY(auto raw, multiformats::MultibaseDecode(text));
  QOV_TRY(auto version, multiformats::DecodeUvarint(raw));
  if (version.value != 1) return Error("unsupported CID version");
  BytesView rest = BytesView(raw).subspan(version.length);
  QOV_TRY(auto codec, multiformats::DecodeUvarint(rest));
  // Version and codec are varints, so each is skipped by its decoded length. For the bytes 01 55
  // 12 20 and a 32-byte digest, two bytes are dropped and 34 remain.
  rest = rest.subspan(codec.length);
  // Decoded just to check it; the caller gets the complete multihash, with its code and length
  // bytes.
  QOV_TRY(multiformats::DecodeMultihash(rest));
  return Bytes(rest.begin(), rest.end());
}

// Bytes as text the way js's TextDecoder shows them: invalid UTF-8 becomes U+FFFD.
std::string lossyText(const Bytes& b) {
  Json j = ToString(b);
  // A default dump throws on invalid UTF-8, so the replacing handler is chosen. Parsing the result
  // again removes the quotes and escapes that dump added.
  return Json::parse(j.dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

Json addrList(const std::vector<Multiaddr>& addrs) {
  Json out = Json::array();
  for (const auto& a : addrs) out.push_back(a.ToString());
  return out;
}

// Builds a record without touching the network. The same seed gives the same key and peer ID each
// time, so a test can refer to the record's owner beforehand.
Result<Json> makeRecord(const Json& cmd) {
  Bytes seed;
  if (!HexDecode(cmd.value("seedHex", ""), &seed) || seed.size() != 32) return Error("bad seedHex");
  QOV_TRY(auto key, crypto::Ed25519PrivateKey::FromSeed(seed));
  PeerId id = PeerId::FromPublicKey(key.GetPublic());
  std::string kind = cmd.value("kind", "pk");
  Bytes k, v;
  if (kind == "pk") {
    // The key holds the raw bytes of the peer ID, not its base58 text. These need not be valid
    // UTF-8, hence the hex in the answer.
    k = ToBytes("/pk/" + ToString(id.bytes()));
    v = key.GetPublic().Marshal();
  } else if (kind == "ipns") {
    k = ToBytes("/ipns/" + ToString(id.bytes()));
    // The expiry counts from now; a negative validSeconds produces a record that has already
    // expired.
    auto eol =
        std::chrono::system_clock::now() + std::chrono::seconds(cmd.value("validSeconds", 3600));
    v = kad::NewIPNSRecord(key, AsBytes(cmd.value("value", "/ipfs/x")), cmd.value("sequence", 1),
                           kad::FromSystemTime(eol), 3600'000'000'000ULL);
  } else {
    return Error("unknown kind " + kind);
  }
  return Json{{"keyHex", HexEncode(k)}, {"valueHex", HexEncode(v)}, {"peer", id.ToBase58()}};
}

}  // namespace

Result<bool> ParseKadFlag(const std::string& flag,
                          const std::function<Result<std::string>()>& value, KadOptions& o) {
  if (flag == "--kad-protocol") {
    QOV_TRY(o.protocol, value());
  } else if (flag == "--kad-client") {
    // Takes no value, so value() must not be called here or it would consume the next argument.
    o.client = true;
  } else if (flag == "--kad-accept") {
    QOV_TRY(auto v, value());
    // The list replaces what was there, so a repeated flag overrides the earlier one and doesn't
    // add to it.
    o.accept.clear();
    // Empty items are skipped: "a,,b" gives "a" at 0, nothing at 2 and "b" at 3. After the last
    // item pos is size + 1, which ends the loop.
    for (size_t pos = 0; pos <= v.size();) {
      size_t comma = std::min(v.find(',', pos), v.size());
      if (comma > pos) o.accept.push_back(v.substr(pos, comma - pos));
      pos = comma + 1;
    }
  } else {
    return false;
  }
  return true;
}

Result<std::unique_ptr<KadCommands>> KadCommands::Start(Host& host, KadOptions o) {
  kad::Config c;
  c.protocol = o.protocol;
  c.mode = o.client ? kad::Mode::kClient : kad::Mode::kServer;
  // The protocol ID also decides the address filter: the LAN protocol works with local addresses,
  // any other with wide-area ones.
  bool local = o.protocol == kad::kLANProtocolID;
  c.filter = kad::AddrFilter{local ? kad::AddrFilter::kLocal : kad::AddrFilter::kWide, !local};
  auto v = kad::NewStandardValidator();
  // Added on top of the standard validators, so the namespaces named by the flag take part without
  // their values being checked.
  for (const auto& ns : o.accept) v->Add(ns, std::make_shared<AcceptAll>());
  c.validator = v;
  QOV_TRY(auto dht, kad::DHT::New(host, std::move(c)));
  return std::unique_ptr<KadCommands>(new KadCommands(std::move(dht)));
}

KadCommands::~KadCommands() { Close(); }

void KadCommands::Close() {
  if (dht_) dht_->Close();
}

// The parameters are taken by value because the coroutine can suspend; references to the caller's
// objects might not survive the wait.
boost::asio::awaitable<bool> KadCommands::Handle(Json cmd, AnswerFn answer, FailFn fail) {
  std::string name = cmd.value("cmd", "");
  if (!name.starts_with("kad-")) co_return false;
  // With a local copy, the code after a co_await doesn't have to read the member again.
  auto dht = dht_;
  Context ctx = Context::WithTimeout(Context::Background(), kTimeout);
  auto keyText = [&]() {
    // Echoes the key in the form the caller used, so the answer can be matched with the command.
    return cmd.contains("key") ? cmd["key"].get<std::string>() : cmd.value("keyHex", "");
  };
  if (name == "kad-put") {
    auto k = bytesField(cmd, "key");
    auto v = bytesField(cmd, "value");
    // The comma expression reports the failure and then yields true: a command that failed still
    // counts as handled. The same pattern is used for the answers below.
    if (!k || !v) co_return (fail(cmd, "kad-put needs key and value"), true);
    auto r = co_await dht->PutValue(ctx, ToString(k.value()), v.value());
    if (!r) co_return (fail(cmd, r.error().message()), true);
    co_return (answer(cmd, Json{{"key", keyText()}}), true);
  }
  if (name == "kad-get") {
    auto k = bytesField(cmd, "key");
    if (!k) co_return (fail(cmd, k.error().message()), true);
    auto r = co_await dht->GetValue(ctx, ToString(k.value()));
    if (!r) co_return (fail(cmd, r.error().message()), true);
    co_return (answer(cmd, Json{{"key", keyText()},
                                {"value", lossyText(r.value())},
                                {"valueHex", HexEncode(r.value())}}),
               true);
  }
  if (name == "kad-find-peer") {
    auto p = PeerId::Decode(cmd.value("peer", ""));
    if (!p) co_return (fail(cmd, p.error().message()), true);
    auto r = co_await dht->FindPeer(ctx, p.value());
    if (!r) co_return (fail(cmd, r.error().message()), true);
    co_return (
        answer(cmd, Json{{"peer", p.value().ToBase58()}, {"addrs", addrList(r.value().addrs)}}),
        true);
  }
  if (name == "kad-provide" || name == "kad-find-providers") {
    // The DHT is given the multihash alone, so CIDs that differ in version or codec but share a
    // digest lead to the same providers.
    auto mh = cidMultihash(cmd.value("cid", ""));
    if (!mh) co_return (fail(cmd, "bad cid: " + mh.error().message()), true);
    if (name == "kad-provide") {
      auto r = co_await dht->Provide(ctx, mh.value());
      if (!r) co_return (fail(cmd, r.error().message()), true);
      co_return (answer(cmd, Json{{"cid", cmd.value("cid", "")}}), true);
    }
    auto r = co_await dht->FindProviders(ctx, mh.value(), cmd.value("max", 20));
    if (!r) co_return (fail(cmd, r.error().message()), true);
    Json list = Json::array();
    for (const auto& info : r.value()) {
      list.push_back(Json{{"peer", info.id.ToBase58()}, {"addrs", addrList(info.addrs)}});
    }
    co_return (answer(cmd, Json{{"cid", cmd.value("cid", "")}, {"providers", list}}), true);
  }
  if (name == "kad-routing-table" || name == "kad-bootstrap") {
    // Bootstrap runs first and then shares the table answer, so the reported size and peers are
    // those after the lookup.
    if (name == "kad-bootstrap") {
      auto r = co_await dht->Bootstrap(ctx);
      if (!r) co_return (fail(cmd, r.error().message()), true);
    }
    Json peers = Json::array();
    for (const auto& p : dht->Table().Peers()) peers.push_back(p.ToBase58());
    co_return (answer(cmd, Json{{"size", dht->Table().Size()}, {"peers", peers}}), true);
  }
  if (name == "kad-make-record") {
    auto r = makeRecord(cmd);
    if (!r) co_return (fail(cmd, r.error().message()), true);
    co_return (answer(cmd, r.value()), true);
  }
  // An unknown kad- command ends like a foreign one, with false and without an answer, leaving the
  // caller to deal with it.
  co_return false;
}

}  // namespace qov::testpeer
