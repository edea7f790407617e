#include "pkg/libp2p/multistream/multistream.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/libp2p/io/pipe.h"
#include "tests/support/async.h"

namespace qov::libp2p::multistream {
namespace {

using StreamPtr = std::shared_ptr<ByteStream>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Msg(std::string_view text) { return EncodeMessage(text); }

Task<std::string> ReadString(ByteStream& s, size_t n) {
  Bytes buf(n);
  QOV_CO_TRY(co_await ReadExact(s, buf));
  co_return ToString(buf);
}

// Reads until end of stream (bounded), for checking what a side sent.
asio::awaitable<Bytes> ReadAll(StreamPtr s) {
  Bytes out;
  uint8_t buf[512];
  while (out.size() < (1 << 16)) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    out.insert(out.end(), buf, buf + n.value());
  }
  co_return out;
}

class MultistreamTest : public ::testing::Test {
 protected:
  // Starts aw on the io_context; the slot fills when it finishes.
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> aw) {
    auto slot = std::make_shared<std::optional<T>>();
    auto wrapper = [](asio::awaitable<T> a,
                      std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(a));
    };
    asio::co_spawn(ioc_, wrapper(std::move(aw), slot), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    return slot;
  }

  // Runs the io_context until done() holds; fails the test after 10 s.
  void RunUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done()) << "timed out";
  }

  template <class A, class B>
  std::pair<A, B> RunBoth(asio::awaitable<A> a, asio::awaitable<B> b) {
    auto ra = Spawn(std::move(a));
    auto rb = Spawn(std::move(b));
    RunUntil([&] { return ra->has_value() && rb->has_value(); });
    return {std::move(**ra), std::move(**rb)};
  }

  std::pair<StreamPtr, StreamPtr> Pipe(int fail_at = -1) {
    return io::MakePipe(ioc_.get_executor(), {.fail_at = fail_at});
  }

  asio::io_context ioc_;
};

// A dialer and a listener agree (or not), then talk: the dialer sends "ping", the listener
// answers "pong".
struct Exchange {
  Result<std::string> dialer_protocol = Error("unset");
  Result<std::string> listener_protocol = Error("unset");
  Result<std::string> dialer_got = Error("unset");
  Result<std::string> listener_got = Error("unset");
};

Task<std::string> DialerSide(StreamPtr s, std::vector<std::string> protos, bool lazy,
                             Exchange* ex) {
  StreamPtr stream = s;
  if (lazy) {
    auto wrapped = SelectLazy(s, protos.at(0));
    if (!wrapped) co_return wrapped.error();
    stream = wrapped.value();
    ex->dialer_protocol = protos.at(0);
  } else {
    ex->dialer_protocol = co_await SelectOneOf(*s, protos);
    if (!ex->dialer_protocol) {
      s->Close();
      co_return ex->dialer_protocol.error();
    }
  }
  if (auto w = co_await stream->Write(AsBytes("ping")); !w) {
    s->Close();
    co_return w.error();
  }
  ex->dialer_got = co_await ReadString(*stream, 4);
  if (!ex->dialer_got) s->Close();
  co_return ex->dialer_got;
}

Task<std::string> ListenerSide(StreamPtr s, std::vector<std::string> supported, Exchange* ex) {
  ex->listener_protocol = co_await Negotiate(*s, supported);
  if (!ex->listener_protocol) {
    s->Close();
    co_return ex->listener_protocol.error();
  }
  ex->listener_got = co_await ReadString(*s, 4);
  if (!ex->listener_got) {
    s->Close();
    co_return ex->listener_got.error();
  }
  if (auto w = co_await s->Write(AsBytes("pong")); !w) {
    s->Close();
    co_return w.error();
  }
  co_return ex->listener_got;
}

TEST_F(MultistreamTest, BothRolesAgreeThenCarryTheProtocol) {
  struct Case {
    const char* name;
    std::vector<std::string> proposed, supported;
    bool lazy;
    std::string want;  // "" when refused
  };
  const Case cases[] = {
      {"first proposal", {"/noise"}, {"/noise"}, false, "/noise"},
      {"na then success", {"/tls/1.0.0", "/noise"}, {"/noise"}, false, "/noise"},
      {"all rejected", {"/tls/1.0.0", "/noise"}, {"/plaintext/2.0.0"}, false, ""},
      {"lazy success", {"/ipfs/ping/1.0.0"}, {"/x", "/ipfs/ping/1.0.0"}, true, "/ipfs/ping/1.0.0"},
      {"lazy rejected", {"/ipfs/ping/1.0.0"}, {"/x"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, l] = Pipe();
    Exchange ex;
    auto [dr, lr] =
        RunBoth(DialerSide(d, c.proposed, c.lazy, &ex), ListenerSide(l, c.supported, &ex));
    if (c.want.empty()) {
      ASSERT_FALSE(dr);
      EXPECT_TRUE(is(dr.error(), ErrorKind::kNotSupported)) << dr.error().message();
      std::string list = "[" + c.proposed[0] + (c.lazy ? "" : " " + c.proposed[1]) + "]";
      EXPECT_EQ(dr.error().message(), "protocols not supported: " + list);
      EXPECT_FALSE(lr);
      continue;
    }
    ASSERT_TRUE(dr) << dr.error().message();
    ASSERT_TRUE(lr) << lr.error().message();
    EXPECT_EQ(ex.dialer_protocol.value(), c.want);
    EXPECT_EQ(ex.listener_protocol.value(), c.want);
    EXPECT_EQ(ex.listener_got.value(), "ping");
    EXPECT_EQ(ex.dialer_got.value(), "pong");
  }
}

// A scripted listener: sends `reply` in one write, then the dialer's result is checked and the
// bytes the dialer sent are compared.
TEST_F(MultistreamTest, DialerAgainstScriptedListener) {
  const std::string h(kProtocolID);
  struct Case {
    const char* name;
    Bytes reply;
    std::string want;  // selected protocol, or "" for an error
    ErrorKind kind;
    std::string after;  // what the dialer reads after negotiating
  };
  const Case cases[] = {
      {"echo with early data", Concat({Msg(h), Msg("/a"), ToBytes("DATA")}), "/a", ErrorKind::kNone,
       "DATA"},
      {"na then echo", Concat({Msg(h), Msg("na"), Msg("/b"), ToBytes("XY")}), "/b",
       ErrorKind::kNone, "XY"},
      {"wrong header", Concat({Msg("/multistream/2.0.0"), Msg("/a")}), "", ErrorKind::kProtocol,
       ""},
      {"empty message", Concat({Msg(h), Bytes{0x00}}), "", ErrorKind::kProtocol, ""},
      {"oversized message", Concat({Msg(h), Bytes{0x88, 0x27}, Bytes(100, 'a')}), "",
       ErrorKind::kLimit, ""},
      {"garbage length", Concat({Msg(h), Bytes{0xff, 0xff, 0xff}}), "", ErrorKind::kLimit, ""},
      {"missing newline", Concat({Msg(h), Bytes{0x02, 'n', 'a'}}), "", ErrorKind::kProtocol, ""},
      {"eof after header", Msg(h), "", ErrorKind::kEof, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, l] = Pipe();
    auto dialer = [](StreamPtr s) -> Task<std::string> {
      std::vector<std::string> protos{"/a", "/b"};
      QOV_CO_TRY(auto p, co_await SelectOneOf(*s, std::move(protos)));
      co_return p;
    };
    auto script = [](StreamPtr s, Bytes reply) -> asio::awaitable<Bytes> {
      (void)co_await s->Write(reply);
      (void)co_await s->CloseWrite();
      co_return co_await ReadAll(s);
    };
    auto selected = Spawn(dialer(d));
    auto sent = Spawn(script(l, c.reply));
    RunUntil([&] { return selected->has_value(); });
    auto& r = **selected;
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), c.kind)) << r.error().message();
      d->Close();
      RunUntil([&] { return sent->has_value(); });
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value(), c.want);
    auto rest = test::Run(ioc_, ReadString(*d, c.after.size()));
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(rest.value(), c.after);
    (void)test::Run(ioc_, d->CloseWrite());
    RunUntil([&] { return sent->has_value(); });
    Bytes want_sent = Concat({Msg(h), Msg("/a")});
    if (c.want == "/b") want_sent = Concat({want_sent, Msg("/b")});
    EXPECT_EQ(HexEncode(**sent), HexEncode(want_sent));
  }
}

// A scripted dialer sends everything at once; the listener must answer in order and leave the
// early data in the stream.
TEST_F(MultistreamTest, ListenerAgainstScriptedDialer) {
  const std::string h(kProtocolID);
  struct Case {
    const char* name;
    Bytes request;
    std::string want;  // "" for an error
    ErrorKind kind;
    Bytes answer;  // what the listener sends before returning
  };
  const Case cases[] = {
      {"proposal with early data", Concat({Msg(h), Msg("/b"), ToBytes("DATA")}), "/b",
       ErrorKind::kNone, Concat({Msg(h), Msg("/b")})},
      {"unknown then known", Concat({Msg(h), Msg("/x"), Msg("/a"), ToBytes("DATA")}), "/a",
       ErrorKind::kNone, Concat({Msg(h), Msg("na"), Msg("/a")})},
      {"ls then proposal", Concat({Msg(h), Msg("ls"), Msg("/a"), ToBytes("DATA")}), "/a",
       ErrorKind::kNone, Concat({Msg(h), EncodeList({"/a", "/b"}), Msg("/a")})},
      {"wrong header", Concat({Msg("/a"), Msg(h)}), "", ErrorKind::kProtocol, Msg(h)},
      {"oversized proposal", Concat({Msg(h), Msg(std::string(2000, 'p'))}), "", ErrorKind::kLimit,
       Msg(h)},
      {"garbage without newline", Concat({Msg(h), ToBytes("\x05hello")}), "", ErrorKind::kProtocol,
       Msg(h)},
      // 'G' reads as a length of 71 that the request never fills.
      {"http request", Concat({Msg(h), ToBytes("GET / HTTP/1.1\r\n\r\n")}), "", ErrorKind::kEof,
       Msg(h)},
      {"eof mid message", Concat({Msg(h), Bytes{0x05, '/', 'a'}}), "", ErrorKind::kEof, Msg(h)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, l] = Pipe();
    auto negotiate = [](StreamPtr s) -> Task<std::string> {
      std::vector<std::string> supported{"/a", "/b"};
      QOV_CO_TRY(auto p, co_await Negotiate(*s, std::move(supported)));
      QOV_CO_TRY(auto data, co_await ReadString(*s, 4));
      EXPECT_EQ(data, "DATA");
      co_return p;
    };
    // Whatever happened, the listener ends its side so that the script sees everything sent.
    auto listener = [negotiate](StreamPtr s) -> Task<std::string> {
      auto r = co_await negotiate(s);
      (void)co_await s->CloseWrite();
      co_return r;
    };
    auto script = [](StreamPtr s, Bytes request) -> asio::awaitable<Bytes> {
      (void)co_await s->Write(request);
      (void)co_await s->CloseWrite();
      co_return co_await ReadAll(s);
    };
    auto [r, answer] = RunBoth(listener(l), script(d, c.request));
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), c.kind)) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r.value(), c.want);
    }
    // What reached the scripted dialer before the listener closed (or failed and was dropped).
    EXPECT_EQ(HexEncode(answer), HexEncode(c.answer));
  }
}

// Records the listener's writes; says the dialer's bytes after its header are (or are not)
// already here.
class RecordingStream final : public ByteStream {
 public:
  RecordingStream(StreamPtr inner, size_t buffered) : inner_(std::move(inner)), buffered_(buffered) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override { return inner_->ReadSome(buf); }
  Task<void> Write(BytesView data) override {
    writes.emplace_back(data.begin(), data.end());
    return inner_->Write(data);
  }
  Task<void> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  size_t Buffered() const override { return buffered_; }
  std::vector<Bytes> writes;

 private:
  StreamPtr inner_;
  size_t buffered_;
};

// The listener's header waits for the dialer's proposal only when that is already here; a
// dialer that waits for our header before proposing gets it at once.
TEST_F(MultistreamTest, ListenerAnswersHeaderAndProposalInOneWriteWhenBothCame) {
  const std::string h(kProtocolID);
  for (size_t buffered : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(buffered);
    auto [d, l] = Pipe();
    auto rec = std::make_shared<RecordingStream>(l, buffered);
    auto dialer = [](StreamPtr s, Bytes req) -> asio::awaitable<bool> {
      co_return bool(co_await s->Write(req));
    };
    auto [r, sent] = RunBoth(Negotiate(*rec, {"/a"}), dialer(d, Concat({Msg(h), Msg("/a")})));
    EXPECT_TRUE(sent);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<Bytes> want = buffered ? std::vector<Bytes>{Concat({Msg(h), Msg("/a")})}
                                       : std::vector<Bytes>{Msg(h), Msg("/a")};
    EXPECT_EQ(rec->writes, want);
  }
}

// A listener holding its answer: a handler's first message leaves with the echo; a handler
// that reads first, with nothing here yet, sends the echo before waiting (the dialer waits for
// it); one that does nothing sends it once it yields.
TEST_F(MultistreamTest, HeldAnswerLeavesWithTheHandlersFirstMove) {
  const std::string h(kProtocolID);
  enum class Handler { kWrites, kReads, kIdles };
  for (Handler kind : {Handler::kWrites, Handler::kReads, Handler::kIdles}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto [d, l] = Pipe();
    auto rec = std::make_shared<RecordingStream>(l, 0);
    auto listener = [](std::shared_ptr<RecordingStream> rec, asio::any_io_executor ex,
                       Handler kind) -> Task<std::string> {
      Bytes answer;
      std::vector<std::string> supported{"/a"};  // (a braced list here trips g++ 12)
      QOV_CO_TRY(auto p, co_await Negotiate(*rec, supported, &answer));
      StreamPtr s = AnswerLazily(rec, std::move(answer), ex);
      if (kind == Handler::kWrites) {
        QOV_CO_TRY(co_await s->Write(AsBytes("hello")));
      } else if (kind == Handler::kReads) {
        QOV_CO_TRY(auto got, co_await ReadString(*s, 4));
        EXPECT_EQ(got, "ping");
      }
      co_return p;
    };
    // The dialer waits for the echo before it sends anything.
    auto dialer = [](StreamPtr s) -> Task<std::string> {
      std::vector<std::string> proposed{"/a"};
      QOV_CO_TRY(auto p, co_await SelectOneOf(*s, proposed));
      QOV_CO_TRY(co_await s->Write(AsBytes("ping")));
      co_return p;
    };
    auto [r, p] = RunBoth(listener(rec, ioc_.get_executor(), kind), dialer(d));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p.value(), "/a");
    // Our header went when the dialer's was read (its proposal had not come with it).
    if (kind == Handler::kWrites) {
      EXPECT_EQ(rec->writes, (std::vector<Bytes>{Msg(h), Concat({Msg("/a"), ToBytes("hello")})}));
    } else {
      EXPECT_EQ(rec->writes, (std::vector<Bytes>{Msg(h), Msg("/a")}));
    }
  }
}

// A handler's first write, held back by a dialer that is not reading yet, must not hold back
// its reads: the dialer reads only once its own write, which needs our reading, is through.
TEST_F(MultistreamTest, HeldAnswerReadDoesNotWaitForABlockedWrite) {
  auto [d, l] = io::MakePipe(ioc_.get_executor(), {.capacity = 24});
  const Bytes big(200, 'x');
  std::optional<Result<std::string>> got;
  auto listener = Spawn([](StreamPtr l, const Bytes* big, std::optional<Result<std::string>>* got,
                           asio::any_io_executor ex) -> Task<void> {
    Bytes answer;
    std::vector<std::string> supported{"/a"};
    QOV_CO_TRY(co_await Negotiate(*l, supported, &answer));
    StreamPtr s = AnswerLazily(l, std::move(answer), ex);
    // The reader starts once this run yields, with the first write (and the echo) under way.
    auto read = [](StreamPtr s, size_t n, std::optional<Result<std::string>>* got)
        -> asio::awaitable<void> { got->emplace(co_await ReadString(*s, n)); };
    asio::post(ex, [=] { asio::co_spawn(ex, read(s, big->size(), got), asio::detached); });
    co_return co_await s->Write(*big);
  }(l, &big, &got, ioc_.get_executor()));
  auto dialer = Spawn([](StreamPtr s, const Bytes* big) -> Task<std::string> {
    QOV_CO_TRY(co_await s->Write(*big));
    co_return co_await ReadString(*s, big->size());
  }(SelectLazy(d, "/a").value(), &big));
  RunUntil([&] { return dialer->has_value() && listener->has_value() && got.has_value(); });
  ASSERT_TRUE(**listener) << (**listener).error().message();
  ASSERT_TRUE(*got) << got->error().message();
  ASSERT_TRUE(**dialer) << (**dialer).error().message();
  EXPECT_EQ(got->value(), std::string(200, 'x'));
  EXPECT_EQ((**dialer).value(), std::string(200, 'x'));
}

TEST_F(MultistreamTest, ListenerWithMatcherRefusesLsWhenAsked) {
  auto [d, l] = Pipe();
  auto listener = [](StreamPtr s) -> Task<std::string> {
    auto match = [](std::string_view p) { return p.starts_with("/echo/"); };
    std::vector<std::string> listed{"/echo/1"};
    Responder::Options options{.answer_ls = false};
    QOV_CO_TRY(auto p, co_await Negotiate(*s, match, std::move(listed), options));
    QOV_CO_TRY(co_await s->CloseWrite());
    co_return p;
  };
  auto script = [](StreamPtr s) -> asio::awaitable<Bytes> {
    Bytes request = Concat({Msg(kProtocolID), Msg("ls"), Msg("/echo/7")});
    (void)co_await s->Write(request);
    co_return co_await ReadAll(s);
  };
  auto [r, answer] = RunBoth(listener(l), script(d));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value(), "/echo/7");
  EXPECT_EQ(answer, Concat({Msg(kProtocolID), Msg("na"), Msg("/echo/7")}));
}

TEST_F(MultistreamTest, LazyDialerSendsHandshakeWithFirstWrite) {
  auto [d, l] = Pipe();
  auto lazy = SelectLazy(d, "/chat/1");
  ASSERT_TRUE(lazy);
  auto wrote = test::Run(ioc_, lazy.value()->Write(AsBytes("hi")));
  ASSERT_TRUE(wrote);
  (void)test::Run(ioc_, d->CloseWrite());
  auto sent = test::Run(ioc_, ReadAll(l));
  EXPECT_EQ(sent, Concat({Msg(kProtocolID), Msg("/chat/1"), ToBytes("hi")}));
}

TEST_F(MultistreamTest, LazyDialerFailsEveryReadOnWrongAnswer) {
  const std::string h(kProtocolID);
  struct Case {
    const char* name;
    Bytes reply;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"refused", Concat({Msg(h), Msg("na"), ToBytes("xx")}), ErrorKind::kNotSupported},
      {"other protocol", Concat({Msg(h), Msg("/other"), ToBytes("xx")}), ErrorKind::kProtocol},
      {"wrong header", Concat({Msg("/mss/2"), Msg("/chat/1")}), ErrorKind::kProtocol},
      {"eof", Msg(h), ErrorKind::kEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, l] = Pipe();
    auto lazy = SelectLazy(d, "/chat/1");
    ASSERT_TRUE(lazy);
    ASSERT_TRUE(test::Run(ioc_, l->Write(c.reply)));
    ASSERT_TRUE(test::Run(ioc_, l->CloseWrite()));
    for (int i = 0; i < 2; i++) {
      uint8_t buf[8];
      auto r = test::Run(ioc_, lazy.value()->ReadSome(buf));
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), c.kind)) << r.error().message();
    }
    // Reading flushed the proposal even though nothing was written.
    ASSERT_TRUE(test::Run(ioc_, d->CloseWrite()));
    EXPECT_EQ(test::Run(ioc_, ReadAll(l)), Concat({Msg(h), Msg("/chat/1")}));
  }
}

// Counts writes that start while another is outstanding, which ByteStream forbids.
class OverlapCheck final : public ByteStream {
 public:
  explicit OverlapCheck(StreamPtr inner) : inner_(std::move(inner)) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override { return inner_->ReadSome(buf); }
  Task<void> Write(BytesView data) override {
    if (writing_) overlaps++;
    writing_ = true;
    auto r = co_await inner_->Write(data);
    writing_ = false;
    co_return r;
  }
  Task<void> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  int overlaps = 0;

 private:
  StreamPtr inner_;
  bool writing_ = false;
};

// The reader flushes the proposal; a write that comes meanwhile must wait for it, so the
// listener sees the handshake before the data.
TEST_F(MultistreamTest, LazyDialerConcurrentReadAndWrite) {
  // Room for the listener's header (20 bytes) but not for the whole proposal (28), so the
  // reader's flush is still under way when the write comes.
  auto [d, l] = io::MakePipe(ioc_.get_executor(), {.capacity = 24});
  auto checked = std::make_shared<OverlapCheck>(d);
  auto lazy = SelectLazy(checked, "/chat/1").value();
  auto reader = Spawn(ReadString(*lazy, 4));
  auto writer = Spawn(lazy->Write(AsBytes("hello")));
  auto listener = [](StreamPtr s) -> Task<std::string> {
    std::vector<std::string> supported{"/chat/1"};
    QOV_CO_TRY(auto p, co_await Negotiate(*s, std::move(supported)));
    QOV_CO_TRY(auto got, co_await ReadString(*s, 5));
    QOV_CO_TRY(co_await s->Write(AsBytes("ok!!")));
    co_return p + " " + got;
  };
  auto served = Spawn(listener(l));
  RunUntil([&] { return reader->has_value() && writer->has_value() && served->has_value(); });
  ASSERT_TRUE(**writer) << (**writer).error().message();
  ASSERT_TRUE(**served) << (**served).error().message();
  EXPECT_EQ((**served).value(), "/chat/1 hello");
  ASSERT_TRUE(**reader) << (**reader).error().message();
  EXPECT_EQ((**reader).value(), "ok!!");
  EXPECT_EQ(checked->overlaps, 0);
}

class FakeMuxedStream final : public MuxedStream {
 public:
  explicit FakeMuxedStream(StreamPtr inner) : inner_(std::move(inner)) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override { return inner_->ReadSome(buf); }
  Task<void> Write(BytesView data) override { return inner_->Write(data); }
  Task<void> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void Reset() override { resets++; }
  uint32_t Id() const override { return 7; }
  int resets = 0;

 private:
  StreamPtr inner_;
};

TEST_F(MultistreamTest, LazyMuxedStreamForwardsResetAndId) {
  auto [d, l] = Pipe();
  auto inner = std::make_shared<FakeMuxedStream>(d);
  auto lazy = SelectLazy(std::shared_ptr<MuxedStream>(inner), "/a");
  ASSERT_TRUE(lazy);
  EXPECT_EQ(lazy.value()->Id(), 7u);
  lazy.value()->Reset();
  EXPECT_EQ(inner->resets, 1);
  EXPECT_FALSE(SelectLazy(std::shared_ptr<MuxedStream>(inner), "ls"));
}

// Fails the n-th pipe operation for every n until the whole exchange succeeds: every failure
// point must end both sides with an error, never a hang or a wrong success.
TEST_F(MultistreamTest, FaultInjection) {
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "select");
    bool succeeded = false;
    int n = 0;
    for (; n < 500 && !succeeded; n++) {
      auto [d, l] = Pipe(n);
      Exchange ex;
      std::vector<std::string> proposed =
          lazy ? std::vector<std::string>{"/b"} : std::vector<std::string>{"/x", "/b"};
      auto [dr, lr] =
          RunBoth(DialerSide(d, proposed, lazy, &ex), ListenerSide(l, {"/a", "/b"}, &ex));
      if (dr && lr) {
        succeeded = true;
        EXPECT_EQ(dr.value(), "pong");
        EXPECT_EQ(lr.value(), "ping");
        continue;
      }
      // A failed run fails on the dialer's side at least (it waits for "pong" last) and never
      // with a protocol-level verdict: the fault is an I/O one.
      ASSERT_FALSE(dr) << "n=" << n;
      EXPECT_FALSE(is(dr.error(), ErrorKind::kNotSupported)) << dr.error().message();
      EXPECT_FALSE(is(dr.error(), ErrorKind::kProtocol)) << dr.error().message();
      EXPECT_TRUE(is(dr.error(), ErrorKind::kIo) || is(dr.error(), ErrorKind::kClosed))
          << "n=" << n << ": " << dr.error().message();
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(n, 6);  // the exchange has more operations than that; all were failed once
  }
}

}  // namespace
}  // namespace qov::libp2p::multistream
