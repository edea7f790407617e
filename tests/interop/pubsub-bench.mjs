// Publish/subscribe benchmark commands for peer.mjs (merged into its command table), the same as
// qov-testpeer's (tests/interop/testpeer/pubsub_cmds.cpp), so both stacks are measured alike.
// A bench message is a payload of "size" bytes: "QPB1", run (u32), seq (u64), send time in µs
// since the epoch (u64), all big-endian, then zeros. Received bench messages are counted here
// and are not reported as "message" lines (a line per message would cost the peer more than the
// router does).
//   {"cmd":"pubsub-bench-publish","topic","count":N,"size":256,"rate":R}
//        N bench messages, one publish awaited after the other: as fast as publish returns
//        (rate 0, the default) or at R per second from the start, each stamped when published
//        -> {"event":"pubsub-bench-publish","topic","count","failed","ms","perSecond","firstUs","lastUs"}
//   {"cmd":"pubsub-bench-stats","reset":bool,"samples":bool}
//        what arrived since the last reset: every bench message received, the distinct ones,
//        the rest (duplicates), the median, 99th percentile and maximum of receive time minus
//        send time over the distinct ones, the receive times of the first and the last; with
//        "samples", every latency too
//        -> {"event":"pubsub-bench-stats","received","distinct","duplicates","p50Us","p99Us",
//            "maxUs","firstUs","lastUs","samplesUs":[...]}

const MAGIC = [0x51, 0x50, 0x42, 0x31] // "QPB1"
const HEADER = 24
const MAX_COUNT = 1_000_000
const MAX_SAMPLES = 2_000_000

// Microseconds since the epoch, with sub-millisecond resolution.
const nowUs = () => Math.round((performance.timeOrigin + performance.now()) * 1000)

function isBench (data) {
  return data.byteLength >= HEADER && MAGIC.every((b, i) => data[i] === b)
}

function rank (sorted, q) {
  if (sorted.length === 0) return 0
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))]
}

function freshStats () {
  return { received: 0, duplicates: 0, keys: new Set(), latencyUs: [], firstUs: 0, lastUs: 0 }
}

export function pubsubBenchCommands ({ node, positiveInt }) {
  const ps = node.services.pubsub
  let stats = freshStats()

  if (ps !== undefined) {
    // The router dispatches "message" through EventTarget.prototype.dispatchEvent (super's), after
    // peer.mjs's own listener was added: bench messages are taken there, before any listener.
    const dispatch = EventTarget.prototype.dispatchEvent
    EventTarget.prototype.dispatchEvent = function (evt) {
      if (this === ps && evt.type === 'message' && isBench(evt.detail.data)) {
        record(evt.detail.data, nowUs())
        return true
      }
      return dispatch.call(this, evt)
    }
  }

  function record (data, now) {
    stats.received++
    if (stats.keys.size >= MAX_SAMPLES) return
    const view = new DataView(data.buffer, data.byteOffset, data.byteLength)
    const key = `${view.getUint32(4)}:${view.getBigUint64(8)}`
    if (stats.keys.has(key)) {
      stats.duplicates++
      return
    }
    stats.keys.add(key)
    stats.latencyUs.push(Math.max(0, now - Number(view.getBigUint64(16))))
    if (stats.firstUs === 0) stats.firstUs = now
    stats.lastUs = now
  }

  function need () {
    if (ps === undefined) throw new Error('service gossipsub/floodsub is not running (see --services)')
    return ps
  }

  return {
    async 'pubsub-bench-publish' (c) {
      const pubsub = need()
      if (typeof c.topic !== 'string' || c.topic === '') throw new Error('needs "topic"')
      const count = positiveInt(c.count, 'count', 1000)
      const size = positiveInt(c.size, 'size', 256)
      const rate = positiveInt(c.rate, 'rate', 0)
      if (count > MAX_COUNT) throw new Error('"count" out of range')
      if (size < HEADER || size > 1 << 20) throw new Error('"size" out of range')
      const run = (Math.random() * 2 ** 32) >>> 0
      const start = performance.now()
      let firstUs = 0
      let lastUs = 0
      let failed = 0
      for (let i = 0; i < count; i++) {
        if (rate > 0) {
          const wait = start + (i * 1000) / rate - performance.now()
          if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait))
        }
        const data = new Uint8Array(size)
        data.set(MAGIC)
        const view = new DataView(data.buffer)
        view.setUint32(4, run)
        view.setBigUint64(8, BigInt(i))
        lastUs = nowUs()
        if (i === 0) firstUs = lastUs
        view.setBigUint64(16, BigInt(lastUs))
        try {
          await pubsub.publish(c.topic, data)
        } catch {
          failed++
        }
      }
      const ms = performance.now() - start
      return { topic: c.topic, count, failed, ms, perSecond: ms > 0 ? count / (ms / 1000) : 0, firstUs, lastUs }
    },
    async 'pubsub-bench-stats' (c) {
      const sorted = Float64Array.from(stats.latencyUs).sort()
      const out = {
        received: stats.received,
        distinct: stats.keys.size,
        duplicates: stats.duplicates,
        p50Us: rank(sorted, 0.5),
        p99Us: rank(sorted, 0.99),
        maxUs: sorted.length === 0 ? 0 : sorted[sorted.length - 1],
        firstUs: stats.firstUs,
        lastUs: stats.lastUs
      }
      if (c.samples === true) out.samplesUs = stats.latencyUs
      if (c.reset === true) stats = freshStats()
      return out
    }
  }
}
