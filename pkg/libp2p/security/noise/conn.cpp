#include "pkg/libp2p/security/noise/conn.h"

#include <algorithm>
#include <cstring>

#include "pkg/util/copy_bytes.h"

namespace qov::libp2p::noise {

namespace {

constexpr size_t kMaxFrame = kFrameHeaderLen + kMaxMessageLen;
constexpr size_t kReadBufferLen = 2 * kMaxFrame;
// Plaintext encrypted per write on the raw connection by Write: 4 full frames.
constexpr size_t kWriteBatch = 4 * kMaxPlaintext;
constexpr size_t kWriteBufferLen = 4 * kMaxFrame;
// Writes whose frames fit this borrow a buffer of this size instead.
constexpr size_t kSmallWriteBufferLen = 4096;

}  // namespace

Conn::Conn(std::shared_ptr<RawConn> raw, PeerId local, HandshakeResult handshake)
    : raw_(std::move(raw)),
      local_(std::move(local)),
      remote_peer_(std::move(handshake.remote_peer)),
      remote_key_(std::move(handshake.remote_key)),
      early_muxer_(std::move(handshake.early_muxer)),
      send_(std::move(handshake.send)),
      recv_(std::move(handshake.recv)) {}

Error Conn::fail(Error err) {
  read_err_ = err;
  raw_->Close();
  return err;
}

Task<void> Conn::fill(size_t need) {
  if (in_begin_ == in_end_) {
    // Everything read is used up (and plain_, which may point into in_, is served): an idle
    // connection waits with its small buffer and gives the big one back.
    in_begin_ = in_end_ = 0;
    in_ = small_;
    big_.Release();
  }
  if (in_.size() - in_begin_ < need) {
    size_t have = in_end_ - in_begin_;
    if (need > in_.size()) {
      if (big_.empty()) big_ = io::PooledBuffer::Take(kReadBufferLen);
      std::memmove(big_.data(), in_.data() + in_begin_, have);
      in_ = big_.span();
    } else {
      std::memmove(in_.data(), in_.data() + in_begin_, have);
    }
    in_begin_ = 0;
    in_end_ = have;
  }
  while (in_end_ - in_begin_ < need) {
    auto n = co_await raw_->ReadSome(in_.subspan(in_end_));
    if (!n) {
      if (is(n.error(), ErrorKind::kEof) && in_end_ != in_begin_) {
        co_return fail(Error("connection ended inside a frame", ErrorKind::kProtocol));
      }
      co_return n.error();
    }
    in_end_ += n.value();
  }
  co_return Ok();
}

Task<size_t> Conn::readFrame(std::span<uint8_t> buf) {
  QOV_CO_TRY(co_await fill(kFrameHeaderLen));
  const uint8_t* hdr = in_.data() + in_begin_;
  size_t len = (size_t{hdr[0]} << 8) | hdr[1];
  if (len < kTagLen) co_return fail(Error("frame shorter than its tag", ErrorKind::kProtocol));
  QOV_CO_TRY(co_await fill(kFrameHeaderLen + len));
  std::span<uint8_t> frame = in_.subspan(in_begin_ + kFrameHeaderLen, len);
  in_begin_ += kFrameHeaderLen + len;
  size_t n = len - kTagLen;
  // Straight into the caller's buffer when the plaintext fits, else in place for later reads.
  std::span<uint8_t> out = buf.size() >= n ? buf.first(n) : frame.first(n);
  auto r = recv_.DecryptWithAd({}, frame, out);
  if (!r) co_return fail(wrap("decrypt frame", r.error()));
  if (out.data() == buf.data()) co_return n;
  plain_ = out;
  co_return 0;
}

Task<size_t> Conn::ReadSome(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return 0;
  while (plain_.empty()) {
    if (read_err_) co_return *read_err_;
    QOV_CO_TRY(size_t n, co_await readFrame(buf));
    if (n > 0) co_return n;  // a frame may also carry no plaintext: read the next one
  }
  size_t n = std::min(buf.size(), plain_.size());
  CopyBytes(buf.data(), plain_.data(), n);
  plain_ = plain_.subspan(n);
  co_return n;
}

size_t Conn::SealedSize(size_t plaintext) {
  size_t frames = (plaintext + kMaxPlaintext - 1) / kMaxPlaintext;
  return plaintext + frames * (kFrameHeaderLen + kTagLen);
}

Result<size_t> Conn::seal(std::span<const BytesView> parts, std::span<uint8_t> out) {
  size_t off = 0;
  size_t part = 0, part_off = 0;  // where the next frame's plaintext starts
  for (;;) {
    frame_parts_.clear();
    size_t n = 0;
    while (n < kMaxPlaintext && part < parts.size()) {
      size_t take = std::min(kMaxPlaintext - n, parts[part].size() - part_off);
      if (take > 0) frame_parts_.push_back(parts[part].subspan(part_off, take));
      n += take;
      part_off += take;
      if (part_off == parts[part].size()) {
        part++;
        part_off = 0;
      }
    }
    if (n == 0) return off;
    size_t len = n + kTagLen;
    out[off] = static_cast<uint8_t>(len >> 8);
    out[off + 1] = static_cast<uint8_t>(len);
    auto r = send_.EncryptPartsWithAd({}, frame_parts_, out.subspan(off + kFrameHeaderLen, len));
    if (!r) {
      write_err_ = wrap("encrypt frame", r.error());
      raw_->Close();
      return *write_err_;
    }
    off += kFrameHeaderLen + len;
  }
}

io::PooledBuffer Conn::takeOut(size_t sealed) {
  // A few sizes only, so that the pool can hand the same buffers round.
  size_t size = sealed <= kSmallWriteBufferLen
                    ? kSmallWriteBufferLen
                    : (sealed + kWriteBufferLen - 1) / kWriteBufferLen * kWriteBufferLen;
  return io::PooledBuffer::Take(size);
}

Task<void> Conn::Write(BytesView data) {
  auto self = shared_from_this();
  io::PooledBuffer out;
  while (!data.empty()) {
    if (write_err_) co_return *write_err_;
    BytesView batch = data.first(std::min(data.size(), kWriteBatch));
    size_t sealed = SealedSize(batch.size());
    if (out.size() < sealed) out = takeOut(sealed);
    QOV_CO_TRY(size_t n, seal(std::span<const BytesView>(&batch, 1), out.span()));
    data = data.subspan(batch.size());
    auto w = co_await raw_->Write(BytesView(out.data(), n));
    if (!w) {
      write_err_ = w.error();
      co_return w.error();
    }
  }
  co_return Ok();
}

Task<void> Conn::WriteV(std::span<const BytesView> parts) {
  auto self = shared_from_this();
  if (write_err_) co_return *write_err_;
  size_t total = 0;
  for (BytesView p : parts) total += p.size();
  if (total == 0) co_return Ok();
  // Everything is sealed before the first suspension, as WriteV promises.
  io::PooledBuffer out = takeOut(SealedSize(total));
  QOV_CO_TRY(size_t n, seal(parts, out.span()));
  auto w = co_await raw_->Write(BytesView(out.data(), n));
  if (!w) {
    write_err_ = w.error();
    co_return w.error();
  }
  co_return Ok();
}

}  // namespace qov::libp2p::noise
