// The Stream handed to handlers and callers: a muxed stream plus its protocol and its
// connection's details. Releases its resource-manager reservation when destroyed.
#pragma once

#include <functional>
#include <memory>

#include "pkg/libp2p/core/stream.h"

namespace qov::libp2p::host {

// Forwards the stream operations to the muxed stream and keeps the protocol and connection details
// beside it. The reservation is tied to the lifetime of this object, not to Close() or Reset(): it
// is given back when the last owner lets go.
class HostStream final : public Stream {
 public:
  HostStream(std::shared_ptr<MuxedStream> inner, std::string protocol, ConnInfo conn,
             std::function<void()> release)
      : inner_(std::move(inner)),
        protocol_(std::move(protocol)),
        conn_(std::move(conn)),
        release_(std::move(release)) {}
  ~HostStream() override {
    // Runs before the members are destroyed, so inner_ still exists during the call. An empty
    // function means there is nothing to give back.
    if (release_) release_();
  }

  Task<size_t> ReadSome(std::span<uint8_t> buf) override { return inner_->ReadSome(buf); }
  Task<void> Write(BytesView data) override { return inner_->Write(data); }
  Task<void> CloseWrite() override { return inner_->CloseWrite(); }
  Task<void> WriteAndClose(BytesView data) override { return inner_->WriteAndClose(data); }
  size_t Buffered() const override { return inner_->Buffered(); }
  void Close() override { inner_->Close(); }
  void Reset() override { inner_->Reset(); }
  const std::string& Protocol() const override { return protocol_; }
  const ConnInfo& Conn() const override { return conn_; }

 private:
  std::shared_ptr<MuxedStream> inner_;
  std::string protocol_;
  ConnInfo conn_;
  std::function<void()> release_;
};

}  // namespace qov::libp2p::host
