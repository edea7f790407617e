/*
 * Builds, checks and takes apart multiaddrs, which are stored purely as their binary form.
 * FromString appends one encoded component at a time, and FromBytes runs split over the input
 * before copying it. The reading methods parse the stored bytes anew on each call through
 * splitValid, so there is no cached structure to keep in step. Protocol lookup and the conversion
 * of values are left to multiaddr_codec, and AddrInfoFromMultiaddr builds on the methods that find
 * and cut off a peer ID.
 */
#include "pkg/libp2p/multiformats/multiaddr.h"

#include <fmt/format.h>

#include "pkg/libp2p/multiformats/multiaddr_codec.h"
#include "pkg/libp2p/multiformats/varint.h"

namespace qov::libp2p {
namespace {

using multiaddr_codec::Protocol;

// A view of one component: value points into the bytes that were parsed, so it is valid only while
// they live and stay unchanged. Methods that return components copy the value out for this reason.
struct RawComponent {
  const Protocol* protocol;
  BytesView value;
  size_t begin = 0;   // offset of the component in the address
  size_t length = 0;  // code, length prefix and value
};

Error invalid(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidArgument);
}

// Reads the component at the start of in.
Result<RawComponent> readComponent(BytesView in) {
  auto code_r = multiformats::DecodeUvarint(in);
  if (!code_r) return wrap("protocol code", std::move(code_r).error());
  auto code = code_r.value();
  const Protocol* p = multiaddr_codec::ProtocolByCode(code.value);
  if (p == nullptr) return invalid(fmt::format("unknown protocol code: {}", code.value));
  size_t pos = code.length;
  size_t size = multiaddr_codec::FixedSize(p->kind);
  if (multiaddr_codec::LengthPrefixed(p->kind)) {
    auto len = multiformats::DecodeUvarint(in.subspan(pos));
    if (!len) return wrap(fmt::format("{} value length", p->name), std::move(len).error());
    // Checking against max_len while the length is still a 64-bit number bounds it before the cast
    // to size_t below.
    if (len.value().value == 0 || len.value().value > p->max_len) {
      return invalid(fmt::format("{} value length {} out of range", p->name, len.value().value));
    }
    pos += len.value().length;
    size = static_cast<size_t>(len.value().value);
  }
  // Subtracting the bytes already read, instead of adding size to pos, keeps the comparison free
  // of overflow.
  if (in.size() - pos < size) {
    return Error(fmt::format("{} value truncated", p->name), ErrorKind::kInvalidArgument);
  }
  BytesView value = in.subspan(pos, size);
  auto ok = multiaddr_codec::ValidateValue(*p, value);
  if (!ok) return wrap(fmt::format("invalid {} value", p->name), std::move(ok).error());
  // The length covers the whole encoding: for 06 0f a1, which is /tcp/4001, it is one byte of code
  // plus two of port, so 3. The offset stays 0 because this function sees just the tail it was
  // given.
  return RawComponent{p, value, 0, pos + size};
}

// Every component of a valid address, in order.
Result<std::vector<RawComponent>> split(BytesView bytes) {
  std::vector<RawComponent> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // The first bad component ends the walk with its error, and the components read before it are
    // discarded.
    QOV_TRY(auto c, readComponent(bytes.subspan(pos)));
    c.begin = pos;
    pos += c.length;
    out.push_back(c);
  }
  return out;
}

// Addresses held by Multiaddr were checked when made, so splitting them cannot fail.
std::vector<RawComponent> splitValid(const Bytes& bytes) {
  auto parts = split(bytes);
  return parts ? std::move(parts).value() : std::vector<RawComponent>{};
}

}  // namespace

std::string MultiaddrComponent::ValueText() const {
  const Protocol* p = multiaddr_codec::ProtocolByCode(code);
  return p ? multiaddr_codec::ValueToText(*p, value) : HexEncode(value);
}

Result<Multiaddr> Multiaddr::FromString(std::string_view text) {
  // Copied before text is trimmed and consumed below, and cut to 64 characters so that a huge
  // input does not fill the error message.
  const std::string original(text.substr(0, 64));
  auto fail = [&](Error err) {
    return wrap(fmt::format("failed to parse multiaddr \"{}\"", original), std::move(err));
  };
  if (text.size() > multiaddr_codec::kMaxMultiaddrTextLen) {
    return fail(Error("text too long", ErrorKind::kLimit));
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return fail(invalid("empty multiaddr"));
  if (text.front() != '/') return fail(invalid("must begin with /"));
  text.remove_prefix(1);

  Multiaddr m;
  while (!text.empty()) {
    size_t slash = text.find('/');
    std::string_view name = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    const Protocol* p = multiaddr_codec::ProtocolByName(name);
    if (p == nullptr) return fail(invalid(fmt::format("unknown protocol: {}", name)));
    multiformats::AppendUvarint(m.bytes_, p->code);
    if (p->kind == multiaddr_codec::ValueKind::kNone) continue;

    std::string_view value_text;
    // Declared outside the branch because value_text may point into it until the value has been
    // converted.
    std::string path;
    if (p->kind == multiaddr_codec::ValueKind::kPath) {
      // A path takes the rest of the address.
      path = "/" + std::string(text);
      value_text = path;
      text = {};
    } else {
      // Here slash still refers to the one after the name; none means the text ended with the
      // name. It is then reused for the end of the value.
      if (slash == std::string_view::npos) {
        return fail(invalid(fmt::format("unexpected end of multiaddr: {} needs a value", name)));
      }
      slash = text.find('/');
      value_text = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    }
    auto value = multiaddr_codec::ValueFromText(*p, value_text);
    if (!value) {
      return fail(wrap(fmt::format("invalid value for {}", p->name), std::move(value).error()));
    }
    // The prefix counts the bytes of the binary value, not the characters of its text, so it can
    // be written only after the conversion.
    if (multiaddr_codec::LengthPrefixed(p->kind)) {
      multiformats::AppendUvarint(m.bytes_, value.value().size());
    }
    m.bytes_.insert(m.bytes_.end(), value.value().begin(), value.value().end());
    if (m.bytes_.size() > multiaddr_codec::kMaxMultiaddrBytes) {
      return fail(Error("multiaddr too long", ErrorKind::kLimit));
    }
  }
  return m;
}

Result<Multiaddr> Multiaddr::FromBytes(BytesView bytes) {
  if (bytes.empty()) return invalid("empty multiaddr");
  if (bytes.size() > multiaddr_codec::kMaxMultiaddrBytes) {
    return Error(fmt::format("multiaddr of {} bytes exceeds {}", bytes.size(),
                             multiaddr_codec::kMaxMultiaddrBytes),
                 ErrorKind::kLimit);
  }
  auto parts = split(bytes);
  if (!parts) return wrap("invalid multiaddr", std::move(parts).error());
  // A path runs to the end of the text form, so nothing may follow it.
  for (size_t i = 0; i + 1 < parts.value().size(); i++) {
    if (parts.value()[i].protocol->kind == multiaddr_codec::ValueKind::kPath) {
      return invalid("invalid multiaddr: unix path must be the last component");
    }
  }
  Multiaddr m;
  m.bytes_.assign(bytes.begin(), bytes.end());
  return m;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : splitValid(bytes_)) {
    out += '/';
    out += c.protocol->name;
    if (c.protocol->kind == multiaddr_codec::ValueKind::kNone) continue;
    // A path value carries its own leading slash. Adding another would turn /unix/tmp/sock into
    // /unix//tmp/sock.
    if (c.protocol->kind != multiaddr_codec::ValueKind::kPath) out += '/';
    out += multiaddr_codec::ValueToText(*c.protocol, c.value);
  }
  return out;
}

std::vector<MultiaddrComponent> Multiaddr::Components() const {
  std::vector<MultiaddrComponent> out;
  for (const auto& c : splitValid(bytes_)) {
    out.push_back(
        {c.protocol->code, std::string(c.protocol->name), Bytes(c.value.begin(), c.value.end())});
  }
  return out;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& inner) const {
  Multiaddr m = *this;
  m.bytes_.insert(m.bytes_.end(), inner.bytes_.begin(), inner.bytes_.end());
  return m;
}

Multiaddr Multiaddr::DecapsulateCode(uint64_t code) const {
  auto parts = splitValid(bytes_);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->protocol->code == code) {
      Multiaddr m;
      m.bytes_.assign(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(it->begin));
      return m;
    }
  }
  return *this;
}

std::optional<MultiaddrComponent> Multiaddr::First(uint64_t code) const {
  for (const auto& c : splitValid(bytes_)) {
    if (c.protocol->code == code) {
      return MultiaddrComponent{c.protocol->code, std::string(c.protocol->name),
                                Bytes(c.value.begin(), c.value.end())};
    }
  }
  return std::nullopt;
}

std::optional<PeerId> Multiaddr::TrailingPeerId() const {
  auto parts = splitValid(bytes_);
  // Only the final component counts. An address ending in /p2p/<id>/p2p-circuit names the relay,
  // not the target, and so gives no ID.
  if (parts.empty() || parts.back().protocol->code != multiaddr_code::kP2p) return std::nullopt;
  auto id = PeerId::FromBytes(parts.back().value);
  if (!id) return std::nullopt;
  return std::move(id).value();
}

Result<PeerAddrInfo> AddrInfoFromMultiaddr(const Multiaddr& addr) {
  auto id = addr.TrailingPeerId();
  if (!id) return Error("no peer ID in multiaddr", ErrorKind::kInvalidArgument);
  PeerAddrInfo info;
  info.id = *id;
  // Just the last /p2p/ goes, so for <relay>/p2p/<r>/p2p-circuit/p2p/<t> the ID is <t> and the
  // address keeps the relay part with its own ID. An address that is nothing but /p2p/<id> gives a
  // record with no addresses.
  Multiaddr transport = addr.DecapsulateCode(multiaddr_code::kP2p);
  if (!transport.empty()) info.addrs.push_back(std::move(transport));
  return info;
}

}  // namespace qov::libp2p
