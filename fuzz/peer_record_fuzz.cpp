// Signed envelopes and peer records from the network (identify's signedPeerRecord): the input
// is tried as a serialized envelope holding a peer record and, on its own, as a peer record
// payload. Whatever opens names its signer; whatever decodes is within its bounds and encodes
// and decodes to the same.
#include <cstdint>
#include <cstdlib>

#include "pkg/libp2p/record/peer_record.h"

using qov::BytesView;
namespace record = qov::libp2p::record;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  auto opened = record::OpenPeerRecord(in);
  if (opened) {
    const auto& r = opened.value();
    if (in.size() > record::kMaxEnvelopeSize) std::abort();
    if (r.record.addrs.size() > record::kMaxPeerRecordAddrs) std::abort();
    auto env = record::Open(in, record::kPeerRecordDomain, record::kPeerRecordPayloadType);
    if (!env || env.value().signer != r.record.peer_id) std::abort();
  }
  auto rec = record::PeerRecord::Unmarshal(in);
  if (rec) {
    if (rec.value().addrs.size() > record::kMaxPeerRecordAddrs) std::abort();
    auto back = record::PeerRecord::Unmarshal(rec.value().Marshal());
    if (!back || back.value().peer_id != rec.value().peer_id ||
        back.value().seq != rec.value().seq || back.value().addrs != rec.value().addrs) {
      std::abort();
    }
  }
  return 0;
}
