// The commands of qov-hostile-peer. Each attacks the daemon at --daemon once, reports what it
// did and what the daemon answered as JSON lines ({"event": ...}), and ends with a closing
// question on the discovery topic from the attacking peer, so that when a command returns the
// daemon has handled everything the command sent on that peer's streams.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/hostile_peer/peer.h"

namespace qov::hostile {

struct Args {
  Target target;
  std::map<std::string, std::string> flags;
  std::vector<std::string> keys;  // --key, repeatable
  int64_t Int(const std::string& name, int64_t dflt) const;
};

using Command = std::function<Task<void>(asio::any_io_executor ex, Args args)>;

// probe [--key K]...: a fresh peer pings the daemon and asks it for its own DID and peer keys
// (and every --key). Events: ping {rtt_us}, answers {answers}.
Task<void> Probe(asio::any_io_executor ex, Args args);

// deep-json [--depth N]: discovery messages nested N levels deep (a bare array, an announced
// record, a query key, an unterminated text), then a mailbox request nested as deep.
// Events: sent {variant, bytes}, mail {answered}.
Task<void> DeepJSON(asio::any_io_executor ex, Args args);

// forge-announce: an honest peer announces itself; another peer then announces records and
// cards for the daemon's own DID and for the honest peer's, and asks for their keys.
// Events: honest {did, peer_id}, answers {answers}.
Task<void> ForgeAnnounce(asio::any_io_executor ex, Args args);

// forge-response: answers nobody asked for, for the daemon's own keys and for keys it never
// heard of; then asks for each. Events: forged {keys}, answers {answers}.
Task<void> ForgeResponse(asio::any_io_executor ex, Args args);

// flood [--count N] [--seconds S] [--oversized K]: K announcements of 256 KiB records, then N
// small ones, each authored and signed by a fresh key for its own fresh record and all naming
// the capability "flood", on a raw pubsub stream, for at most S seconds; then asks (for up to
// 30 s) until the daemon answers for the last of them. Events: flood {sent, elapsed_ms,
// first, last, oversized}, answers {answers} (first, last, "/qov/cap/flood", the oversized).
Task<void> Flood(asio::any_io_executor ex, Args args);

// mail-junk: stores for receivers that are not DIDs of anybody, and one valid control.
// Events: store {case, status, error}.
Task<void> MailJunk(asio::any_io_executor ex, Args args);

// mail-quota [--count N] [--receivers R] [--size B] [--parallel P]: N stores of B-byte texts
// for each of R fresh receivers, P (16) at a time. Events: quota {ok, errors, first_refused},
// fetched {count} (the first receiver's).
Task<void> MailQuota(asio::any_io_executor ex, Args args);

// mail-replace: one sender leaves mail; another stores mail with the same ID (signed as
// itself, and claiming the first sender); the first repeats its store; the receiver fetches.
// Events: store {case, status, error}, fetched {messages}, refetched {status}.
Task<void> MailReplace(asio::any_io_executor ex, Args args);

// envelope-republish: direct envelopes naming a fresh topic, a group topic and "qov-global",
// signed by a DID that is not the sending peer's and by the sender's own; a listener on those
// topics reports what the daemon published and which topics it joined. The own envelope on
// "qov-global" is the control that shows re-publication is seen.
// Events: envelope {case, acked}, control {republished}, republished {cases}, joined {topics}.
Task<void> EnvelopeRepublish(asio::any_io_executor ex, Args args);

// serve-mail (no --daemon): a mail server whose every fetch answer holds a genuine envelope,
// one claiming another DID under a signature by the wrong key, and one claiming another DID
// with no signature. Runs until standard input ends. Events: ready {peer_id, addr, ids},
// request {op, receiver_did, message_ids}.
Task<void> ServeMail(asio::any_io_executor ex, Args args);

}  // namespace qov::hostile
