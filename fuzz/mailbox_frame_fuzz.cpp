// Mailbox requests from the network: the frame reader (big-endian length, 4 MiB bound) fed in
// pieces, and the JSON request decoder on the body. The first input byte sets the size of the
// pieces, which must not change the outcome; a request that decodes must encode and decode back
// to itself. The same bytes also go to the mail store's entry header reader (what the disk
// holds is read back after a restart): an entry that decodes must encode back to itself.
#include <cstdint>
#include <cstdlib>

#include "pkg/mailbox/kv_store.h"
#include "pkg/mailbox/proto.h"

using qov::Bytes;
using qov::BytesView;
namespace mailbox = qov::mailbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t{data[0]} + 1;
  BytesView in(data + 1, size - 1);

  std::string_view stored(reinterpret_cast<const char*>(in.data()), in.size());
  int64_t expiry = 0;
  std::string_view value, tag;
  if (mailbox::DecodeEntry(stored, &expiry, &value, &tag)) {
    if (value.data() + value.size() != stored.data() + stored.size()) std::abort();
    // A tagged header with an empty tag is read but never written.
    bool empty_tag_v2 = stored[0] == 2 && tag.empty();
    if (!empty_tag_v2 && mailbox::EncodeEntry(expiry, value, tag) != stored) std::abort();
  }

  mailbox::FrameDecoder whole;
  size_t used_whole = whole.Feed(in);
  mailbox::FrameDecoder split;
  size_t used_split = 0;
  for (size_t i = 0; i < in.size(); i += piece) {
    used_split += split.Feed(in.subspan(i, std::min(piece, in.size() - i)));
  }
  if (whole.state() != split.state() || used_whole != used_split) std::abort();
  if (whole.state() == mailbox::FrameDecoder::State::kTooLarge &&
      whole.Length() <= mailbox::kMaxMessageSize) {
    std::abort();
  }
  if (whole.state() != mailbox::FrameDecoder::State::kDone) return 0;
  Bytes body = whole.TakeBody();
  if (body != split.TakeBody()) std::abort();

  mailbox::MailboxRequest req;
  if (mailbox::DecodeJSON(body, &req)) {
    mailbox::MailboxRequest back;
    std::string text = mailbox::EncodeJSON(req);
    if (!mailbox::DecodeJSON(qov::AsBytes(text), &back)) std::abort();
    // Text that is not valid UTF-8 cannot come out of the decoder, so it survives unchanged.
    if (!(back == req)) std::abort();
  }
  mailbox::MailboxResponse resp;
  (void)mailbox::DecodeJSON(body, &resp);
  return 0;
}
