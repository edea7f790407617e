// Benchmark commands for peer.mjs (merged into its command table):
//   {"cmd":"ping-many","peer"|"addr","count":N}
//        N pings of 32 bytes on one /ipfs/ping/1.0.0 stream
//        -> {"event":"ping-many","peer","count","medianUs","p99Us","minUs","maxUs"}
//   {"cmd":"dial-bench","addr","count":N}
//        N times: a new connection to addr, identify over it, close it
//        -> {"event":"dial-bench","count","ms","perSecond"}
import { multiaddr } from '@multiformats/multiaddr'
import { randomBytes } from 'node:crypto'

const PING = '/ipfs/ping/1.0.0'

function stats (samples) {
  const s = [...samples].sort((a, b) => a - b)
  const rank = (q) => s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))]
  return { count: s.length, medianUs: rank(0.5), p99Us: rank(0.99), minUs: s[0], maxUs: s[s.length - 1] }
}

export function benchCommands ({ node, target, targetPeer, positiveInt }) {
  return {
    async 'ping-many' (c) {
      const n = positiveInt(c.count, 'count', 1000)
      const stream = await node.dialProtocol(target(c), PING, { signal: AbortSignal.timeout(60_000) })
      const it = stream[Symbol.asyncIterator]()
      const rtts = []
      let pending = new Uint8Array(0)
      for (let i = 0; i < n; i++) {
        const payload = randomBytes(32)
        const start = process.hrtime.bigint()
        stream.send(payload)
        while (pending.byteLength < 32) {
          const r = await it.next()
          if (r.done) throw new Error('ping stream ended')
          const b = r.value instanceof Uint8Array ? r.value : r.value.subarray()
          pending = Uint8Array.of(...pending, ...b)
        }
        rtts.push(Number(process.hrtime.bigint() - start) / 1000)
        if (Buffer.compare(Buffer.from(pending.subarray(0, 32)), payload) !== 0) throw new Error('ping mismatch')
        pending = pending.subarray(32)
      }
      await stream.close()
      return { peer: targetPeer(c), ...stats(rtts) }
    },
    async 'dial-bench' (c) {
      const n = positiveInt(c.count, 'count', 100)
      const ma = multiaddr(c.addr)
      const start = performance.now()
      for (let i = 0; i < n; i++) {
        // identify runs by itself on every new connection; wait for it to finish.
        let onIdentify
        const identified = new Promise((resolve) => {
          onIdentify = (evt) => { if (evt.detail.connection?.remoteAddr !== undefined) resolve(evt.detail.connection) }
          node.addEventListener('peer:identify', onIdentify)
        })
        const conn = await node.dial(ma, { force: true, signal: AbortSignal.timeout(30_000) })
        const timeout = new Promise((_resolve, reject) => setTimeout(() => reject(new Error('no identify')), 30_000).unref())
        await Promise.race([identified, timeout])
        node.removeEventListener('peer:identify', onIdentify)
        await conn.close()
      }
      const ms = performance.now() - start
      return { count: n, ms, perSecond: n / (ms / 1000) }
    }
  }
}
