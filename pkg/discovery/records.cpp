// Reading and checking the records that travel on the discovery topic.
#include "pkg/discovery/records.h"

#include "pkg/util/gofmt.h"
#include "pkg/util/plain_json.h"

namespace qov::discovery {

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string CutForLog(const std::string& s) { return LogSafe(s, 20); }

// The depth cap bounds nesting before any field is looked at. max_string equals the whole record's
// size, so a single long description is held back only by max_bytes.
JSONLimits RecordLimits() {
  JSONLimits l;
  l.max_depth = 64;
  l.max_bytes = kMaxRecordBytes;
  l.max_string = kMaxRecordBytes;
  l.max_values = kMaxRecordBytes / 2;  // no JSON text has more values than half its bytes
  return l;
}

JSONLimits MessageLimits() {
  JSONLimits l;
  l.max_depth = 64;
  l.max_bytes = kMaxMessageBytes;
  // Base64 turns each started group of 3 bytes into 4 characters: 65536 / 3 + 1 = 21846 groups,
  // times 4, gives 87384 characters, exactly what a full 64 KiB record needs with padding.
  l.max_string = (kMaxRecordBytes / 3 + 1) * 4;  // a record in base64
  l.max_values = kMaxMessageBytes / 2;
  return l;
}

Result<v1::AgentIdentity> ParseIdentityFromJSON(std::string_view text) {
  const Error unparsable("unable to parse identity from JSON");
  auto parsed = ParseBoundedJSON(text, RecordLimits());
  if (!parsed || !parsed.value().is_object()) return unparsable;
  const auto& json = parsed.value();
  auto pid = json.find("peer_id");
  // is_string must come before get, which throws on another type. A peer_id that is empty or not a
  // string does not mark an identity record, so the text goes on to be tried as a card.
  if (pid != json.end() && pid->is_string() && !pid->get<std::string>().empty()) {
    v1::AgentIdentity rec;
    if (!FromPlainJSON(json, &rec) || rec.did().empty()) return unparsable;
    return rec;
  }
  // The card's fields are copied into an identity record whose peer_id stays empty; PeerIDOfRecord
  // then goes by the DID alone.
  v1::AgentCard card;
  if (FromPlainJSON(json, &card) && !card.did().empty()) {
    v1::AgentIdentity rec;
    rec.set_did(card.did());
    rec.set_name(card.name());
    rec.set_description(card.description());
    *rec.mutable_capabilities() = card.capabilities();
    rec.set_updated_at(card.updated_at());
    return rec;
  }
  // Last try, for text that gave no card with a DID: an identity record without peer_id still
  // passes if it has a DID.
  v1::AgentIdentity rec;
  if (!FromPlainJSON(json, &rec) || rec.did().empty()) return unparsable;
  return rec;
}

v1::AgentIdentity IdentityRecord(const identity::QOVIdentity& id, bool with_ca_signature) {
  v1::AgentIdentity rec;
  rec.set_did(id.DID);
  rec.set_peer_id(id.PeerID);
  rec.set_name(id.Name);
  rec.set_description(id.Name + " Agent");
  for (const auto& c : id.Capabilities) rec.add_capabilities(c);
  rec.set_updated_at(UnixMillis(std::chrono::system_clock::now()));
  if (with_ca_signature) rec.set_ca_signature(ToString(id.CASignature));
  return rec;
}

// Nothing is looked up: the public key is decoded from the DID itself and the peer ID computed
// from it, so the result cannot depend on what another node says.
Result<std::string> PeerIDForDID(std::string_view did) {
  auto key = identity::PublicKeyFromDID(did);
  if (!key) return wrap("not a did:key DID", key.error());
  return identity::PeerIDFromEd25519PublicKey(key.value());
}

Result<std::string> PeerIDOfRecord(const v1::AgentIdentity& rec) {
  auto owner = PeerIDForDID(rec.did());
  if (!owner) return owner.error();
  // An empty peer_id passes, since cards carry none; one that is present must match the DID's
  // peer.
  if (!rec.peer_id().empty() && rec.peer_id() != owner.value()) {
    return Error("DID " + rec.did() + " belongs to peer " + owner.value() + ", not " + rec.peer_id());
  }
  return owner.value();
}

Result<void> CheckResponse(const std::string& key, BytesView value, const std::string& author) {
  if (key.starts_with(kDIDPrefix)) {
    std::string did = key.substr(kDIDPrefix.size());
    std::string named = ToString(value);
    // The DID itself proves the right answer here, so author is not compared and any node holding
    // the entry may answer.
    if (auto owner = PeerIDForDID(did); owner) {
      if (named != owner.value()) {
        return Error("DID " + did + " belongs to peer " + owner.value() + ", not " + named);
      }
      return Ok();
    }
    if (named != author) return Error("DID " + did + " answered with peer " + named + " by " + author);
    return Ok();
  }
  if (key.starts_with(kPeerPrefix)) {
    std::string peer = key.substr(kPeerPrefix.size());
    auto rec = ParseIdentityFromJSON(ToString(value));
    if (!rec) return rec.error();
    // This call only asks whether the DID names a peer at all; PeerIDOfRecord then also compares
    // the record's own peer_id before the owner is matched with the key.
    if (PeerIDForDID(rec.value().did())) {
      auto owner = PeerIDOfRecord(rec.value());
      if (!owner) return owner.error();
      if (owner.value() != peer) return Error("record of " + owner.value() + " offered for peer " + peer);
      return Ok();
    }
    if (!rec.value().peer_id().empty() && rec.value().peer_id() != peer) {
      return Error("record of " + rec.value().peer_id() + " offered for peer " + peer);
    }
    if (author != peer) return Error("record of peer " + peer + " answered by " + author);
    return Ok();
  }
  return Error("no answer is taken for " + key);
}

}  // namespace qov::discovery
