/*
 * Reads and writes a small part of CBOR around one map. DecodeMap drives a Reader whose single
 * position only moves forward: Head yields a major type and argument, and Item consumes whatever
 * that argument calls for. MapWriter goes the other way, encoding each value as it is added and
 * ordering the entries only in Finish.
 */
#include "pkg/libp2p/kad/cbor.h"

#include <algorithm>

namespace qov::libp2p::kad::cbor {

namespace {

Error bad(std::string_view what) {
  return Error("cbor: " + std::string(what), ErrorKind::kProtocol);
}

class Reader {
 public:
  explicit Reader(BytesView in) : in_(in) {}
  bool AtEnd() const { return pos_ == in_.size(); }

  // The major type and argument of the next item.
  Result<std::pair<int, uint64_t>> Head() {
    if (pos_ >= in_.size()) return bad("unexpected end");
    uint8_t b = in_[pos_++];
    // The top three bits are the major type, the low five the argument or its width. For 0x19 0x01
    // 0x00, major is 0 and info is 25, so two big-endian bytes follow and the value is 256.
    int major = b >> 5, info = b & 0x1f;
    if (info < 24) return std::pair<int, uint64_t>(major, info);
    if (info > 27) return bad("indefinite or reserved length");
    size_t n = size_t{1} << (info - 24);
    if (in_.size() - pos_ < n) return bad("unexpected end");
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | in_[pos_++];
    return std::pair<int, uint64_t>(major, v);
  }

  Result<BytesView> Take(uint64_t n) {
    // Compares with the bytes left rather than testing pos_ + n, which could wrap for a huge n;
    // pos_ never passes the size, so the subtraction cannot.
    if (n > in_.size() - pos_) return bad("length past the end");
    BytesView out = in_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

  // Reads one item of any kind; only integers, byte and text strings are kept.
  Result<Value> Item(int depth) {
    if (depth > kMaxDepth) return bad("nested too deep");
    QOV_TRY(auto head, Head());
    auto [major, arg] = head;
    Value v;
    switch (major) {
      case 0:
      case 1:
        v.kind = major == 0 ? Value::kUint : Value::kNegative;
        v.number = arg;
        return v;
      case 2:
      case 3: {
        QOV_TRY(auto data, Take(arg));
        v.kind = major == 2 ? Value::kBytes : Value::kText;
        v.bytes.assign(data.begin(), data.end());
        return v;
      }
      case 4:
      case 5: {
        // A map holds a key and a value per entry. The doubling can wrap (2^63 becomes 0), which
        // is why the check below also tests arg by itself.
        uint64_t items = major == 4 ? arg : arg * 2;
        // Each item takes at least one byte, so the input bounds the count.
        if (arg > in_.size() || items > in_.size() - pos_) return bad("count past the end");
        for (uint64_t i = 0; i < items; i++) {
          QOV_TRY(Item(depth + 1));
        }
        // The contents were read only to move past them, so the result keeps the kind kOther.
        return v;
      }
      case 6:
        // The tag number is dropped and the content's own kind comes back, so a tagged integer
        // reads as a plain one. Counting a level bounds a chain of tags.
        return Item(depth + 1);  // a tag: its content follows
      default:
        return v;  // simple values and floats: the argument was all of it
    }
  }

 private:
  BytesView in_;
  size_t pos_ = 0;
};

void appendHead(Bytes& out, int major, uint64_t v) {
  uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    out.push_back(m | static_cast<uint8_t>(v));
    return;
  }
  // Picks the shortest width that holds v: 500 needs two bytes and, with major 0, becomes 0x19
  // 0x01 0xf4.
  int bytes = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffULL ? 4 : 8;
  uint8_t info = bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27;
  out.push_back(m | info);
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<std::map<std::string, Value>> DecodeMap(BytesView in) {
  Reader r(in);
  QOV_TRY(auto head, r.Head());
  if (head.first != 5) return bad("not a map");
  if (head.second > kMaxEntries) return bad("too many entries");
  std::map<std::string, Value> out;
  for (uint64_t i = 0; i < head.second; i++) {
    QOV_TRY(auto key, r.Item(1));
    if (key.kind != Value::kText) return bad("map key is not text");
    QOV_TRY(auto value, r.Item(1));
    std::string k(key.bytes.begin(), key.bytes.end());
    // emplace leaves an existing key alone and reports false, so a repeated key fails the decode
    // instead of one value silently winning.
    if (!out.emplace(std::move(k), std::move(value)).second) return bad("duplicate key");
  }
  if (!r.AtEnd()) return bad("trailing bytes");
  return out;
}

void MapWriter::Uint(std::string key, uint64_t v) {
  Bytes enc;
  appendHead(enc, 0, v);
  entries_.emplace_back(std::move(key), std::move(enc));
}

void MapWriter::ByteString(std::string key, BytesView v) {
  Bytes enc;
  appendHead(enc, 2, v.size());
  enc.insert(enc.end(), v.begin(), v.end());
  entries_.emplace_back(std::move(key), std::move(enc));
}

Bytes MapWriter::Finish() const {
  // Sorting a copy keeps the entries in the order they were added and lets Finish be const.
  auto sorted = entries_;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });
  Bytes out;
  appendHead(out, 5, sorted.size());
  for (const auto& [k, v] : sorted) {
    appendHead(out, 3, k.size());
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

}  // namespace qov::libp2p::kad::cbor
