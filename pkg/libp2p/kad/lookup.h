// Drives a Query over the network: asks the peers it names (each on a task of its own, bounded
// by the query's per-peer timeout), feeds their answers back, and sleeps until the next answer
// or deadline. Runs on the given executor; cancel through ctx.
#pragma once

#include <functional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/libp2p/core/byte_stream.h"
#include "pkg/util/context.h"

#include "pkg/libp2p/kad/codec.h"
#include "pkg/libp2p/kad/query.h"

namespace qov::libp2p::kad {

// One request to one peer. It may outlive the lookup (it is cancelled, not awaited, when the
// lookup ends), so it must own what it uses.
using AskFn = std::function<Task<Message>(Context ctx, PeerId p)>;
// Looks at an answer while the lookup runs; true when the peer had what is looked for. It may
// call Finish on the query. Returns the closer peers worth asking.
using OnAnswerFn =
    std::function<bool(const PeerId& p, const Message& answer, std::vector<PeerId>& closer)>;
using OnFailureFn = std::function<void(const PeerId& p, const Error& err)>;

// Returns when the query is done (Ok) or ctx ends (ctx's error; the query keeps what it learnt).
Task<void> RunQuery(asio::any_io_executor ex, Context ctx, Query& q,
                    std::chrono::steady_clock::duration peer_timeout, AskFn ask,
                    OnAnswerFn on_answer, OnFailureFn on_failure);

// Runs every task concurrently and returns when all have finished.
asio::awaitable<void> WaitAll(asio::any_io_executor ex, std::vector<asio::awaitable<void>> tasks);

}  // namespace qov::libp2p::kad
