// Kademlia benchmark commands for peer.mjs (merged into its command table), measured as our
// bench/kad_tool.cpp measures our DHT:
//   {"cmd":"kad-bench","nodes":50,"bootstrap":3,"lookups":200}
//        `nodes` js-libp2p nodes in this process (TCP on loopback, Noise, yamux, identify, ping,
//        a kad-dht server each on /ipfs/kad/1.0.0). Node i dials up to `bootstrap` random
//        earlier nodes and looks up its own ID; once all have joined, each looks up its own ID
//        again and refreshes its table (one lookup per bucket). Then `lookups` findPeer calls,
//        one at a time, of a random member from another random member, over the network
//        (useCache: false: never answered from the peer store).
//        Hops: how many answers away from the asker's own table the peer that named the target
//        was learnt (1: a peer of the asker's table named it), counted from the query events.
//        Asked: requests started (DIAL_PEER events) until the target was found.
//        rssPerNodeKiB: the process's resident memory once the network is built, less before,
//        per node.
//        -> {"event":"kad-bench","nodes","joinFailures","joinError"?,"buildMs","tableMean","tableMin",
//            "rssPerNodeKiB","lookups","failed","lookupsMs","p50Us","p99Us","hopsMean","hopsMax",
//            "askedMean","askedP50","askedMax"}
//   {"cmd":"kad-table-memory","entries":N}
//        heap in use (after a full GC) before and after the routing table of a new node grows
//        from empty to N random Ed25519 peer IDs (the table alone: contacts count as just pinged
//        and no peer-store tag is written), divided by N
//        -> {"event":"kad-table-memory","entries","attempts","bytes","bytesPerEntry"}
import { randomBytes } from 'node:crypto'
import v8 from 'node:v8'
import vm from 'node:vm'

const LOOKUP_TIMEOUT_MS = 10_000
const JOIN_TIMEOUT_MS = 30_000
const RUN_TIMEOUT_MS = 10 * 60_000
const SETTLE_MS = 2_000

const loopback = (ma) => /^\/(ip4\/127\.|ip6\/::1\/)/.test(ma.toString())
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const pick = (n) => Math.floor(Math.random() * n)

function rank (sorted, q) {
  if (sorted.length === 0) return 0
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))]
}
const mean = (v) => v.length === 0 ? 0 : v.reduce((a, b) => a + b, 0) / v.length

// The libp2p modules load on first use: peers that run no kad benchmark start as fast as before.
let libs
async function load () {
  libs ??= {
    ...await import('@chainsafe/libp2p-noise'),
    ...await import('@chainsafe/libp2p-yamux'),
    ...await import('@libp2p/crypto/keys'),
    ...await import('@libp2p/identify'),
    ...await import('@libp2p/kad-dht'),
    ...await import('@libp2p/peer-id'),
    ...await import('@libp2p/ping'),
    ...await import('@libp2p/tcp'),
    ...await import('libp2p')
  }
  return libs
}

async function newNode (listen) {
  const { createLibp2p, tcp, noise, yamux, identify, ping, kadDHT, passthroughMapper } = await load()
  const node = await createLibp2p({
    addresses: { listen: listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionGater: { denyDialMultiaddr: async (ma) => !loopback(ma) },
    connectionMonitor: { enabled: false },
    // All 50 dial from 127.0.0.1: js's default inbound rate limit (5 per second per address)
    // would refuse them.
    connectionManager: { inboundConnectionThreshold: 100_000, maxIncomingPendingConnections: 1000 },
    services: {
      identify: identify(),
      ping: ping(),
      kad: kadDHT({ clientMode: false, peerInfoMapper: passthroughMapper, allowQueryWithZeroPeers: true })
    }
  })
  await node.start()
  return node
}

async function drain (it) {
  for await (const _ of it) { /* drain */ }
}

// One findPeer over the network; hops and asked as described above.
async function lookup (node, target, deadline) {
  const depth = new Map()
  let asked = 0
  const start = performance.now()
  const signal = AbortSignal.any([AbortSignal.timeout(LOOKUP_TIMEOUT_MS), deadline])
  try {
    for await (const e of node.services.kad.findPeer(target, { useCache: false, signal })) {
      if (e.name === 'DIAL_PEER') { // a request starts
        asked++
        const to = e.peer.toString()
        if (!depth.has(to)) depth.set(to, 1) // not learnt from an answer: from our table
      } else if (e.name === 'PEER_RESPONSE') {
        const d = (depth.get(e.from.toString()) ?? 1) + 1
        for (const p of e.closer) if (!depth.has(p.id.toString())) depth.set(p.id.toString(), d)
      } else if (e.name === 'FINAL_PEER' && e.peer.id.equals(target)) {
        const us = (performance.now() - start) * 1000
        return { us, hops: depth.get(e.from.toString()) ?? 1, asked, found: e.peer.multiaddrs.length > 0 }
      }
    }
  } catch { /* not found in time */ }
  return { found: false }
}

async function waitForTable (node, size, ms) {
  const until = Date.now() + ms
  while (node.services.kad.routingTable.size < size && Date.now() < until) await sleep(20)
}

export function kadBenchCommands ({ positiveInt }) {
  return {
    async 'kad-bench' (c) {
      const n = positiveInt(c.nodes, 'nodes', 50)
      const boot = positiveInt(c.bootstrap, 'bootstrap', 3)
      const count = positiveInt(c.lookups, 'lookups', 200)
      if (n < 2) throw new Error('nodes: at least 2')
      const deadline = AbortSignal.timeout(RUN_TIMEOUT_MS)
      const nodes = []
      try {
        const rssBefore = process.memoryUsage().rss
        const buildStart = performance.now()
        let joinFailures = 0
        let joinError
        for (let i = 0; i < n && !deadline.aborted; i++) {
          const node = await newNode(true)
          nodes.push(node)
          if (i === 0) continue
          const earlier = [...nodes.keys()].slice(0, i).sort(() => Math.random() - 0.5).slice(0, boot)
          const signal = AbortSignal.any([AbortSignal.timeout(JOIN_TIMEOUT_MS), deadline])
          try {
            await Promise.all(earlier.map((j) => node.dial(nodes[j].getMultiaddrs()[0], { signal })))
            // The table takes a peer once identify has run and a ping answered.
            await waitForTable(node, 1, 5_000)
            await drain(node.services.kad.getClosestPeers(node.peerId.toMultihash().bytes, { signal }))
          } catch (err) {
            joinFailures++
            joinError ??= String(err?.message ?? err)
          }
        }
        for (const node of nodes) {
          if (deadline.aborted) break
          const signal = AbortSignal.any([AbortSignal.timeout(JOIN_TIMEOUT_MS), deadline])
          try {
            await drain(node.services.kad.getClosestPeers(node.peerId.toMultihash().bytes, { signal }))
          } catch { /* counted in the table sizes */ }
          await node.services.kad.refreshRoutingTable() // runs in the background
        }
        // The refreshes run in the background: wait until the tables stop growing.
        let last = -1
        for (let t = 0; t < 30_000 / SETTLE_MS && !deadline.aborted; t++) {
          const total = nodes.reduce((a, x) => a + x.services.kad.routingTable.size, 0)
          if (total === last) break
          last = total
          await sleep(SETTLE_MS)
        }
        const buildMs = performance.now() - buildStart
        const rssPerNodeKiB = (process.memoryUsage().rss - rssBefore) / 1024 / nodes.length
        const sizes = nodes.map((x) => x.services.kad.routingTable.size)

        const us = []; const hops = []; const asked = []
        let failed = 0
        const lookupsStart = performance.now()
        for (let i = 0; i < count && !deadline.aborted; i++) {
          const from = pick(nodes.length)
          let to = pick(nodes.length)
          while (to === from) to = pick(nodes.length)
          const r = await lookup(nodes[from], nodes[to].peerId, deadline)
          if (!r.found) { failed++; continue }
          us.push(r.us); hops.push(r.hops); asked.push(r.asked)
        }
        const lookupsMs = performance.now() - lookupsStart
        const num = (a, b) => a - b
        us.sort(num); hops.sort(num); asked.sort(num)
        return {
          nodes: nodes.length,
          joinFailures,
          ...(joinError === undefined ? {} : { joinError }),
          buildMs,
          rssPerNodeKiB,
          tableMean: mean(sizes),
          tableMin: Math.min(...sizes),
          lookups: us.length + failed,
          failed,
          lookupsMs,
          p50Us: rank(us, 0.5),
          p99Us: rank(us, 0.99),
          hopsMean: mean(hops),
          hopsMax: hops.at(-1) ?? 0,
          askedMean: mean(asked),
          askedP50: rank(asked, 0.5),
          askedMax: asked.at(-1) ?? 0
        }
      } finally {
        await Promise.race([Promise.allSettled(nodes.map((x) => x.stop())), sleep(10_000)])
      }
    },
    async 'kad-table-memory' (c) {
      const entries = positiveInt(c.entries, 'entries', 200)
      const node = await newNode(false)
      try {
        const rt = node.services.kad.routingTable
        const kb = rt.kb
        // The table alone: a contact counts as just pinged, and adding it writes no peer-store tag.
        kb.verify = async () => true
        kb.onAdd = async () => {}
        v8.setFlagsFromString('--expose-gc')
        const gc = vm.runInNewContext('gc')
        gc()
        const before = process.memoryUsage().heapUsed
        const { peerIdFromPublicKey, publicKeyFromRaw } = await load()
        let attempts = 0
        for (; rt.size < entries && attempts < 100_000; attempts++) {
          await kb.add(peerIdFromPublicKey(publicKeyFromRaw(randomBytes(32))))
        }
        gc()
        const bytes = process.memoryUsage().heapUsed - before
        return { entries: rt.size, attempts, bytes, bytesPerEntry: rt.size > 0 ? bytes / rt.size : 0 }
      } finally {
        await node.stop()
      }
    }
  }
}
