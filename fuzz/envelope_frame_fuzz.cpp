// "/qov/1.0.0" input from the network: the frame reader fed the same bytes in two different
// splits reaches the same state and body, never accepts more than 4 MiB and never allocates
// ahead of the data by more than one read; a whole frame's body is decoded as an envelope,
// which re-encodes stably, and goes through the acknowledgement and signature checks.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/p2p/ack.h"
#include "pkg/p2p/sign.h"
#include "pkg/p2p/stream_frame.h"

using qov::Bytes;
using qov::BytesView;
using qov::p2p::FrameReader;

namespace {

FrameReader Feed(BytesView in, size_t chunk) {
  FrameReader r;
  size_t used = 0;
  while (used < in.size()) {
    auto buf = r.Buffer();
    if (buf.empty()) break;
    if (r.state() == FrameReader::State::kBody && buf.size() > FrameReader::kReadChunk)
      std::abort();
    size_t n = std::min({buf.size(), chunk, in.size() - used});
    std::copy(in.begin() + used, in.begin() + used + n, buf.begin());
    r.Commit(n);
    used += n;
  }
  if (r.Received() != used) std::abort();
  return r;
}

// Map entries come out in no fixed order from a plain serialization; a deterministic one sorts
// them by key, so that decoding and encoding again must give the same bytes.
std::string Encode(const google::protobuf::MessageLite& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!m.SerializeToCodedStream(&coded)) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 13;
  BytesView in(data + 1, size - 1);
  FrameReader whole = Feed(in, in.size() + 1), split = Feed(in, chunk);
  if (whole.state() != split.state() || whole.Received() != split.Received()) std::abort();
  if (whole.state() == FrameReader::State::kTooLarge && whole.Length() <= qov::p2p::kMaxFrameSize)
    std::abort();
  if (whole.state() != FrameReader::State::kDone) return 0;
  Bytes body = whole.TakeBody();
  if (body != split.TakeBody() || body.size() != whole.Length()) std::abort();

  qov::v1::QOVEnvelope env;
  if (!env.ParseFromArray(body.data(), static_cast<int>(body.size()))) return 0;
  std::string once = Encode(env);
  qov::v1::QOVEnvelope again;
  if (!again.ParseFromString(once) || Encode(again) != once) std::abort();
  (void)qov::p2p::IsAckMessage(env);
  if (!env.sender_did().empty() && !env.signature().empty()) {
    (void)qov::p2p::VerifyEnvelopeSimple(env);
  }
  return 0;
}
