// A small circuit relay (the hop side, and the stop streams it opens) served by one of our own
// hosts, for tests that need a relay in the process: reservations with a voucher signed by the
// host's key, CONNECT joined to a stop stream to the target. Knobs make it misbehave.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/host/basic_host.h"
#include "pkg/libp2p/relay/codec.h"
#include "pkg/libp2p/relay/voucher.h"

namespace qov::libp2p::relay::test {

// serve reads these while it handles a request, so a change made through Options takes effect
// without serving again.
struct TestRelayOptions {
  std::chrono::seconds ttl{std::chrono::hours(1)};  // reservation lifetime
  // Only announced: in the reservation, in the stop CONNECT and in the OK to the initiator.
  // Without a value it is left out of all three. The relay does not enforce it; cut_after is what
  // ends a circuit by byte count.
  std::optional<Limit> limit = Limit{std::chrono::seconds(120), 1 << 17};
  // Rewrites the answer to RESERVE before it goes (a forged voucher, another peer's ...).
  std::function<void(pb::HopMessage&, const PeerId& asker)> tamper = {};
  bool refuse = false;  // answers RESERVATION_REFUSED
  // Bytes of the joined circuit passed in each direction before it is cut (0: no cut).
  uint64_t cut_after = 0;
  // Names this peer instead of the real initiator in the stop CONNECT.
  std::optional<PeerId> lie_initiator = {};
};

// Each hop stream carries one request. RESERVE records the asker, and CONNECT works only towards a
// peer recorded before, so the target must reserve first. serve calls shared_from_this, so the
// object must be owned by a shared_ptr, as Serve arranges.
class TestRelay : public std::enable_shared_from_this<TestRelay> {
 public:
  TestRelay(std::shared_ptr<host::BasicHost> h, TestRelayOptions o) : h_(h), o_(std::move(o)) {}

  // The caller must keep the returned pointer. The handler holds a weak one, because the relay
  // owns the host and the host keeps the handler: a strong pointer would close the ring and
  // neither would be freed. Once the relay is gone, new hop streams get no answer.
  static std::shared_ptr<TestRelay> Serve(std::shared_ptr<host::BasicHost> h,
                                          TestRelayOptions o = {}) {
    auto r = std::make_shared<TestRelay>(h, std::move(o));
    std::weak_ptr<TestRelay> weak = r;
    h->SetStreamHandler(std::string(kHopProtocol),
                        [weak](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
                          if (auto self = weak.lock()) co_await self->serve(std::move(s));
                        });
    return r;
  }

  // Gains the asker of each RESERVE that is not refused, even when tamper spoils the answer.
  // Nothing in the relay removes an entry when its expiration passes.
  std::set<PeerId> reserved;
  // Refused requests count too, since this goes up before refuse is looked at.
  int reserve_requests = 0;
  TestRelayOptions& Options() { return o_; }

 private:
  asio::awaitable<void> serve(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    auto body = co_await ReadMessage(*s);
    if (!body) co_return;
    pb::HopMessage req;
    if (!req.ParseFromArray(body.value().data(), static_cast<int>(body.value().size()))) co_return;
    // Taken from the connection, not from the message, so the voucher names the peer that is
    // really at the other end.
    const PeerId asker = s->Conn().remote_peer;
    if (req.type() == pb::HopMessage::RESERVE) {
      reserve_requests++;
      pb::HopMessage ans;
      ans.set_type(pb::HopMessage::STATUS);
      if (o_.refuse) {
        ans.set_status(pb::RESERVATION_REFUSED);
        (void)co_await WriteMessage(*s, ans);
        co_return;
      }
      // Computed once and used for both the reservation and the voucher, which a client compares.
      uint64_t expire = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(
              (std::chrono::system_clock::now() + o_.ttl).time_since_epoch())
              .count());
      ans.set_status(pb::OK);
      auto* r = ans.mutable_reservation();
      r->set_expire(expire);
      for (auto& a : h_->Addrs()) r->add_addrs(a.bytes().data(), a.bytes().size());
      Bytes v = SealVoucher(h_->PrivateKey(), h_->ID(), asker, expire);
      r->set_voucher(v.data(), v.size());
      if (o_.limit) {
        ans.mutable_limit()->set_duration(static_cast<uint32_t>(o_.limit->duration.count()));
        ans.mutable_limit()->set_data(o_.limit->data);
      }
      // Runs when the answer is complete, voucher included, so it can overwrite any field.
      if (o_.tamper) o_.tamper(ans, asker);
      // Recorded before the answer goes out, because a CONNECT to this peer may follow as soon as
      // it sees the OK.
      reserved.insert(asker);
      (void)co_await WriteMessage(*s, ans);
      co_return;
    }
    if (req.type() != pb::HopMessage::CONNECT) co_return;
    auto target = PeerId::FromBytes(Bytes(req.peer().id().begin(), req.peer().id().end()));
    pb::HopMessage ans;
    ans.set_type(pb::HopMessage::STATUS);
    // An ID that does not parse gets the same answer as a peer without a reservation.
    if (!target || !reserved.contains(target.value())) {
      ans.set_status(pb::NO_RESERVATION);
      (void)co_await WriteMessage(*s, ans);
      co_return;
    }
    std::vector<std::string> protocols = {std::string(kStopProtocol)};
    auto stop = co_await h_->NewStream(Context::Background(), target.value(), std::move(protocols));
    if (!stop) {
      ans.set_status(pb::CONNECTION_FAILED);
      (void)co_await WriteMessage(*s, ans);
      co_return;
    }
    pb::StopMessage sm;
    sm.set_type(pb::StopMessage::CONNECT);
    const PeerId& named = o_.lie_initiator ? *o_.lie_initiator : asker;
    sm.mutable_peer()->set_id(named.bytes().data(), named.bytes().size());
    if (o_.limit) {
      sm.mutable_limit()->set_duration(static_cast<uint32_t>(o_.limit->duration.count()));
      sm.mutable_limit()->set_data(o_.limit->data);
    }
    if (!co_await WriteMessage(*stop.value(), sm)) co_return;
    // The initiator hears OK only after the target has accepted. A failed read, an unparsable
    // answer and any other status all become CONNECTION_FAILED.
    auto sbody = co_await ReadMessage(*stop.value());
    pb::StopMessage sans;
    if (!sbody || !sans.ParseFromArray(sbody.value().data(), static_cast<int>(sbody.value().size())) ||
        sans.status() != pb::OK) {
      ans.set_status(pb::CONNECTION_FAILED);
      (void)co_await WriteMessage(*s, ans);
      co_return;
    }
    ans.set_status(pb::OK);
    if (o_.limit) {
      ans.mutable_limit()->set_duration(static_cast<uint32_t>(o_.limit->duration.count()));
      ans.mutable_limit()->set_data(o_.limit->data);
    }
    // Has to be written before the pumps start, or the target's bytes could reach the initiator
    // ahead of the status.
    if (!co_await WriteMessage(*s, ans)) co_return;
    auto done = std::make_shared<int>(0);
    auto pump = [](std::shared_ptr<Stream> from, std::shared_ptr<Stream> to, uint64_t cut,
                   std::shared_ptr<int> done) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(16 * 1024);
      uint64_t total = 0;
      for (;;) {
        auto n = co_await from->ReadSome(buf);
        if (!n) break;
        size_t len = n.value();
        // Trims the last chunk so that exactly cut bytes pass. With a cut of 20000 and full reads
        // of 16384, the first goes through whole and the second is trimmed to 3616, which brings
        // total to 20000 and ends the loop.
        if (cut > 0 && total + len > cut) len = static_cast<size_t>(cut - total);
        if (len > 0 && !co_await to->Write(BytesView(buf.data(), len))) break;
        total += len;
        if (cut > 0 && total >= cut) break;
      }
      // Whatever ends one direction resets both streams, so the other pump's read fails as well
      // and it finishes too.
      from->Reset();
      to->Reset();
      ++*done;
    };
    auto ex = h_->Executor();
    asio::co_spawn(ex, pump(s, stop.value(), o_.cut_after, done), asio::detached);
    co_await pump(stop.value(), s, o_.cut_after, done);
    // The host closes s when this returns; wait for the other direction first.
    asio::steady_timer t(ex);
    // Both pumps have counted themselves when done is 2, looked at every 10 ms. as_tuple hands
    // back a timer error as a value instead of throwing it.
    while (*done < 2) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  std::shared_ptr<host::BasicHost> h_;
  TestRelayOptions o_;
};

}  // namespace qov::libp2p::relay::test
