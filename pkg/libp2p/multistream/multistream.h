// multistream-select 1.0 ("/multistream/1.0.0", github.com/multiformats/multistream-select):
// agreeing on the protocol a connection or stream speaks next. Coroutine drivers over a
// ByteStream; they run on the stream's executor and read nothing past the negotiation, so
// bytes the peer sends right after it stay in the stream for the agreed protocol.
// Not safe to cancel midway: a cancelled negotiation leaves the stream unusable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/libp2p/core/muxer.h"
#include "pkg/libp2p/multistream/codec.h"
#include "pkg/libp2p/multistream/negotiation.h"

namespace qov::libp2p::multistream {

// Reads one message (text without the newline), taking no byte past its end.
Task<std::string> ReadMessage(ByteStream& stream, size_t max_size = kMaxMessageSize);

// Dialer: proposes protocols in order (header and first proposal in one write) and returns the
// first one the listener echoes. Fails with kNotSupported "protocols not supported: [...]"
// when all are refused, kInvalidArgument for an empty list or a bad protocol ID, or the
// stream's error.
Task<std::string> SelectOneOf(ByteStream& stream, std::vector<std::string> protocols);

// Listener: answers proposals until one is supported and returns it; refuses others with
// "na" and answers "ls" with the supported list. With held_answer, the final answer (the echo
// of the chosen protocol, with our header when it has not gone yet) is not written but stored
// there, for AnswerLazily.
Task<std::string> Negotiate(ByteStream& stream, std::vector<std::string> supported,
                            Bytes* held_answer = nullptr);
// The same with a predicate; "ls" answers `listed` (refused when options.answer_ls is false).
Task<std::string> Negotiate(ByteStream& stream, Responder::Matcher match,
                            std::vector<std::string> listed = {}, Responder::Options options = {},
                            Bytes* held_answer = nullptr);

// The listener's side of the lazy form: a stream that sends `answer` (held by Negotiate)
// together with its first Write, so that a handler's first message leaves with the echo. The
// answer goes alone before a ReadSome that would wait (the dialer may wait for the echo before
// it sends anything), on CloseWrite, or once the current handler run yields, whichever comes
// first. An empty answer gives the stream back as it is.
// ex: the executor the caller runs on.
std::shared_ptr<ByteStream> AnswerLazily(std::shared_ptr<ByteStream> stream, Bytes answer,
                                         asio::any_io_executor ex);
std::shared_ptr<RawConn> AnswerLazily(std::shared_ptr<RawConn> conn, Bytes answer,
                                      asio::any_io_executor ex);
std::shared_ptr<MuxedStream> AnswerLazily(std::shared_ptr<MuxedStream> stream, Bytes answer,
                                          asio::any_io_executor ex);

// Lazy dialer for a single protocol: returns at once a stream that sends the header and the
// proposal together with the first Write (or on the first ReadSome or CloseWrite, when those
// come first), without waiting for the echo. The first ReadSome reads and checks the echo; it
// fails with kNotSupported when the peer refused the protocol and kProtocol on a wrong answer,
// and so does every read after it. Writes go on regardless (the peer may never answer a
// stream it only reads). Errors: kInvalidArgument for a bad protocol ID.
Result<std::shared_ptr<ByteStream>> SelectLazy(std::shared_ptr<ByteStream> stream,
                                               std::string protocol);
// The same for a raw connection (the security protocol of a dialer that offers only one: its
// first handshake message leaves with the proposal); the addresses are the inner one's.
Result<std::shared_ptr<RawConn>> SelectLazy(std::shared_ptr<RawConn> conn, std::string protocol);
// The same for a muxed stream; Reset() and Id() go to the inner stream.
Result<std::shared_ptr<MuxedStream>> SelectLazy(std::shared_ptr<MuxedStream> stream,
                                                std::string protocol);

}  // namespace qov::libp2p::multistream
