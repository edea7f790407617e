// The c-ares resolver driven by Asio: c-ares tells through its socket-state callback which of
// its sockets to watch; each is watched with a non-owning posix::stream_descriptor, and one
// timer runs c-ares' retransmissions and timeouts.
#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/libp2p/transport/tcp/resolver.h"

namespace qov::libp2p::tcp {

namespace {

constexpr int kClassIN = 1;
constexpr int kTypeTXT = 16;
constexpr size_t kMaxAddrs = 32;
constexpr size_t kMaxTXTRecords = 64;

// Runs the process-wide c-ares initialisation once. The status is static too, so a failure is
// reported again to later callers instead of being taken for success.
Result<void> initLibrary() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) {
    return Error(std::string("c-ares init: ") + ares_strerror(status), ErrorKind::kIo);
  }
  return Ok();
}

// Maps a c-ares status to an error kind callers can act on. The three "nothing there" statuses
// share one text and kNotFound, so a missing name and a name without records of the wanted type
// look alike. Only the first letter of other texts is lowered, to read well after the prefix.
Error lookupError(const std::string& name, int status) {
  std::string text = ares_strerror(status);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  ErrorKind kind = ErrorKind::kIo;
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return Error("lookup " + name + ": no such host", ErrorKind::kNotFound);
    case ARES_ETIMEOUT:
      kind = ErrorKind::kDeadlineExceeded;
      break;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      kind = ErrorKind::kCanceled;
      break;
    default:
      break;
  }
  return Error("lookup " + name + ": " + text, kind);
}

// One lookup's outcome, filled by the c-ares callback.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : signal(ex) {}
  asio::steady_timer signal;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<asio::ip::address> addrs;
  std::vector<std::string> txt;

  // Cancelling a timer nobody waits on does nothing, so `done` is what tells wait() about a
  // callback that ran before it started, for example from inside ares_getaddrinfo.
  void Finish(int st) {
    status = st;
    done = true;
    signal.cancel();
  }
};

using PendingPtr = std::shared_ptr<Pending>;

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  // Takes back the heap-allocated shared_ptr handed over as the query's argument. c-ares calls
  // back once per query, on failure and destruction too, so this frees it exactly once.
  std::unique_ptr<PendingPtr> holder(static_cast<PendingPtr*>(arg));
  Pending& p = **holder;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (ares_addrinfo_node* n = res->nodes; n != nullptr && p.addrs.size() < kMaxAddrs;
         n = n->ai_next) {
      asio::ip::address a;
      if (n->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      } else if (n->ai_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::copy_n(sin6->sin6_addr.s6_addr, 16, b.begin());
        a = asio::ip::address_v6(b);
      } else {
        continue;
      }
      // Duplicates are dropped and do not count towards kMaxAddrs.
      if (std::find(p.addrs.begin(), p.addrs.end(), a) == p.addrs.end()) p.addrs.push_back(a);
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
  p.Finish(status);
}

void onTXT(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  std::unique_ptr<PendingPtr> holder(static_cast<PendingPtr*>(arg));
  Pending& p = **holder;
  if (status == ARES_SUCCESS) {
    ares_txt_ext* list = nullptr;
    // The parse status replaces the query's, so a malformed reply reaches the waiter as a failed
    // lookup.
    status = ares_parse_txt_reply_ext(abuf, alen, &list);
    if (status == ARES_SUCCESS) {
      // A record may come in several strings of up to 255 bytes; they join into one.
      for (ares_txt_ext* t = list; t != nullptr; t = t->next) {
        // record_start marks the first string of a record: strings "abc" and "def" of one record
        // become "abcdef", while a new mark opens the next entry. The empty() test keeps back()
        // valid if the first string lacks the mark. Reaching kMaxTXTRecords keeps what was
        // collected and ignores the rest.
        if (t->record_start || p.txt.empty()) {
          if (p.txt.size() == kMaxTXTRecords) break;
          p.txt.emplace_back();
        }
        p.txt.back().append(reinterpret_cast<const char*>(t->txt), t->length);
      }
    }
    if (list != nullptr) ares_free_data(list);
  }
  p.Finish(status);
}

class CaresResolver final : public Resolver, public std::enable_shared_from_this<CaresResolver> {
 public:
  explicit CaresResolver(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

  // The order matters: the descriptors must let go of their sockets before ares_destroy closes
  // them. The socket-state callbacks it makes then find watches_ empty and return.
  ~CaresResolver() override {
    timer_.cancel();
    for (auto& [fd, w] : watches_) forget(*w);
    watches_.clear();
    // Pending lookups complete with ARES_EDESTRUCTION.
    if (channel_ != nullptr) ares_destroy(channel_);
  }

  Result<void> Init(const ResolverOptions& o) {
    QOV_TRY(initLibrary());
    ares_options opts{};
    opts.sock_state_cb = &CaresResolver::sockStateCb;
    // c-ares keeps this raw pointer; it stays valid because the destructor destroys the channel
    // while the object still exists.
    opts.sock_state_cb_data = this;
    opts.timeout = static_cast<int>(o.timeout.count());
    opts.tries = std::max(1, o.tries);
    // c-ares reads only the option fields named in the mask; the others keep its defaults.
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS) {
      // Keeps the destructor from destroying a channel that was never set up.
      channel_ = nullptr;
      return Error(std::string("c-ares init: ") + ares_strerror(rc), ErrorKind::kIo);
    }
    if (!o.servers.empty()) {
      if (int rc = ares_set_servers_ports_csv(channel_, o.servers.c_str()); rc != ARES_SUCCESS) {
        return Error("dns servers " + o.servers + ": " + ares_strerror(rc),
                     ErrorKind::kInvalidArgument);
      }
    }
    return Ok();
  }

  Task<std::vector<asio::ip::address>> LookupIP(std::string host, IPFamily family) override {
    // Keeps the resolver, and so the channel, alive while this coroutine is suspended, even if the
    // caller drops its reference.
    auto self = shared_from_this();
    auto p = std::make_shared<Pending>(ex_);
    ares_addrinfo_hints hints{};
    hints.ai_family = family == IPFamily::kV4   ? AF_INET
                      : family == IPFamily::kV6 ? AF_INET6
                                                : AF_UNSPEC;
    // Skips c-ares' sorting of the results, which would open a socket towards each address to rank
    // it.
    hints.ai_flags = ARES_AI_NOSORT;
    // The new PendingPtr belongs to the callback from here on; this coroutine must not free it.
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &onAddrInfo, new PendingPtr(p));
    // A new query brings its own retransmission deadline, which may come before the one the timer
    // is set for.
    scheduleTimeout();
    QOV_CO_TRY(co_await wait(p));
    if (p->status != ARES_SUCCESS) co_return lookupError(host, p->status);
    // A successful reply can still hold no usable address; this turns it into kNotFound rather
    // than an empty list.
    if (p->addrs.empty()) co_return lookupError(host, ARES_ENODATA);
    co_return std::move(p->addrs);
  }

  Task<std::vector<std::string>> LookupTXT(std::string name) override {
    auto self = shared_from_this();
    auto p = std::make_shared<Pending>(ex_);
    ares_query(channel_, name.c_str(), kClassIN, kTypeTXT, &onTXT, new PendingPtr(p));
    scheduleTimeout();
    QOV_CO_TRY(co_await wait(p));
    if (p->status != ARES_SUCCESS) co_return lookupError(name, p->status);
    if (p->txt.empty()) co_return lookupError(name, ARES_ENODATA);
    co_return std::move(p->txt);
  }

 private:
  // One c-ares socket under watch. want_read and want_write hold what c-ares last asked for;
  // reading and writing tell whether an async_wait is outstanding, which limits each direction to
  // one at a time.
  struct Watch {
    Watch(asio::any_io_executor ex, ares_socket_t s) : desc(ex), fd(s) {}
    asio::posix::stream_descriptor desc;
    ares_socket_t fd;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    bool gone = false;  // c-ares closed the socket
  };

  // Waits for the callback; a cancelled wait (the dial timed out) leaves the query to c-ares,
  // which ends it by its own timeout.
  Task<void> wait(PendingPtr p) {
    // Loops because the timer wait can end without the callback having run. `done` is checked
    // before cancellation, so a result that arrived together with a cancel is still delivered.
    while (!p->done) {
      p->signal.expires_at(asio::steady_timer::time_point::max());
      co_await p->signal.async_wait(asio::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (!p->done && cs.cancelled() != asio::cancellation_type::none) {
        co_return Error("lookup canceled", ErrorKind::kCanceled);
      }
    }
    co_return Ok();
  }

  static void sockStateCb(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<CaresResolver*>(data)->onSockState(fd, readable != 0, writable != 0);
  }

  void onSockState(ares_socket_t fd, bool readable, bool writable) {
    auto it = watches_.find(fd);
    if (!readable && !writable) {
      // c-ares closes the socket right after this: stop watching without closing it.
      if (it != watches_.end()) {
        forget(*it->second);
        watches_.erase(it);
      }
      return;
    }
    if (it == watches_.end()) {
      auto w = std::make_shared<Watch>(ex_, fd);
      boost::system::error_code ec;
      w->desc.assign(fd, ec);
      if (ec) return;  // c-ares times the query out
      it = watches_.emplace(fd, std::move(w)).first;
    }
    // c-ares states both directions on every call, so the flags are overwritten. A wait already
    // outstanding for a direction no longer wanted is left to finish; arm() then does not renew
    // it.
    it->second->want_read = readable;
    it->second->want_write = writable;
    arm(it->second);
  }

  // Detaches from a socket that c-ares owns. release() gives up the descriptor without closing it,
  // which destroying the Watch would otherwise do. `gone` stops handlers already queued with
  // success, whose fd number may since belong to another socket.
  static void forget(Watch& w) {
    w.gone = true;
    boost::system::error_code ec;
    w.desc.cancel(ec);
    (void)w.desc.release();
  }

  // Starts the waits that are wanted and not yet running. Each async_wait fires once, so the
  // handler arms again after processing. Handlers hold the Watch strongly, as its descriptor must
  // outlive the wait, but the resolver weakly, so an idle socket does not keep it alive.
  void arm(const std::shared_ptr<Watch>& w) {
    auto weak = weak_from_this();
    if (w->want_read && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         [weak, w](boost::system::error_code ec) {
                           w->reading = false;
                           auto self = weak.lock();
                           if (!self || w->gone || ec == asio::error::operation_aborted) return;
                           self->process(w->fd, ARES_SOCKET_BAD);
                           // process() can re-enter onSockState and drop this very Watch, so
                           // `gone` is checked again.
                           if (!w->gone) self->arm(w);
                         });
    }
    if (w->want_write && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         [weak, w](boost::system::error_code ec) {
                           w->writing = false;
                           auto self = weak.lock();
                           if (!self || w->gone || ec == asio::error::operation_aborted) return;
                           self->process(ARES_SOCKET_BAD, w->fd);
                           if (!w->gone) self->arm(w);
                         });
    }
  }

  // ARES_SOCKET_BAD stands for "no socket" in a direction; with both set, c-ares handles only
  // timeouts. Processing may finish or resend queries, so the timer is set anew afterwards.
  void process(ares_socket_t read_fd, ares_socket_t write_fd) {
    ares_process_fd(channel_, read_fd, write_fd);
    scheduleTimeout();
  }

  void scheduleTimeout() {
    timeval tv{};
    timeval* next = ares_timeout(channel_, nullptr, &tv);
    // A null result means no query is outstanding, so there is nothing to time.
    if (next == nullptr) {
      timer_.cancel();
      return;
    }
    // The extra millisecond keeps the timer from firing just short of the deadline: 1 s and 500000
    // us become 1.501 s.
    auto wait = std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec) +
                std::chrono::milliseconds(1);
    // Setting a new expiry aborts the previous wait, whose handler sees the error and returns, so
    // one timer serves all queries.
    timer_.expires_after(wait);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace

Result<std::shared_ptr<Resolver>> NewCaresResolver(asio::any_io_executor ex,
                                                   ResolverOptions options) {
  // Must be owned by a shared_ptr: the lookups call shared_from_this, and the handlers take weak
  // references. If Init fails, r's destructor cleans up what was created.
  auto r = std::make_shared<CaresResolver>(ex);
  QOV_TRY(r->Init(options));
  return std::shared_ptr<Resolver>(std::move(r));
}

}  // namespace qov::libp2p::tcp
