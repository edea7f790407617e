// One js-libp2p node for the NAT laboratory (scripts/nat-lab.sh): a circuit relay v2 server, a
// public node, or a node behind a home router that reserves on a relay and hole-punches. Driven
// by flags and JSON lines on stdin/stdout in the line protocol of ../peer.mjs, so ../lib.sh starts
// it with proc_start and talks to it with js_call/js_wait.
//
// Run it inside a laboratory namespace with the pinned Node 22 and the hooks the laboratory
// needs:
//   ip netns exec <ns> node --import ./public-ranges.mjs [--import ./dial-role.mjs] node.mjs ...
// (public-ranges.mjs: js counts the laboratory's internet as private otherwise; dial-role.mjs:
// js's dial queue drops hole punching's responder role otherwise.)
//
// Flags
//   --listen <multiaddr>      repeatable (default /ip4/0.0.0.0/tcp/0); a relay address ending in
//                             /p2p-circuit makes a reservation on that relay
//   --announce <multiaddr>    repeatable: announced besides the listen addresses
//                             (a node behind NAT: its router's WAN address and --dial-port)
//   --dial-port <n>           every outbound TCP connection leaves from this local port (Node
//                             cannot dial from its listening port, so this is another one)
//   --relay-server            serve /libp2p/circuit/relay/0.2.0/hop
//   --relay-data-limit <n>    bytes per relayed connection and direction (default js's 128 KiB;
//                             0 = no limit)
//   --relay-duration-limit <ms>  (default js's 2 minutes; 0 = no limit)
//   --circuit                 the /p2p-circuit transport (dial through relays, listen on them)
//   --dcutr                   hole punching (@libp2p/dcutr); implies --circuit
//   --no-unilateral           no direct dial before the hole-punching exchange (js dials the
//                             peer's announced address first, which leaves a NAT entry that meets
//                             the peer's punch with a reset)
//   --autonat                 AutoNAT v2 client and server (@libp2p/autonat-v2)
//   --key-seed <hex32>        deterministic identity (../keys.mjs)
//
// Output: {"event":"ready","peerId","addrs"} first, then
//   {"event":"connected","peer","remoteAddr","direction","limited","relayed","t"}
//        t: Date.now() in ms; limited: the relay set data or time limits; relayed: /p2p-circuit
//   {"event":"disconnected","peer","remoteAddr","direction","limited","relayed","t"}
//   {"event":"addrs","addrs":[...]}            our own addresses changed (a reservation, ...)
//   {"event":"perf-served","peer","uploaded","downloaded"}
// Commands (each may carry "id", repeated in its answer; failures answer {"event":"error",...}):
//   {"cmd":"dial","addr"}            -> {"event":"dial","peer","remoteAddr","direction","limited","relayed"}
//   {"cmd":"ping","peer"|"addr"}     -> {"event":"ping","peer","rtt"}
//   {"cmd":"perf","peer"|"addr","upload":U,"download":D}  /perf/1.0.0 -> {"event":"perf",...,"ms"}
//   {"cmd":"connections"}            -> {"event":"connections","connections":[{peer,remoteAddr,
//                                       direction,limited,relayed}]}
//   {"cmd":"addrs"}                  -> {"event":"addrs","addrs":[...]}
//   {"cmd":"reservations"}           -> {"event":"reservations","peers":[...]}  (--relay-server)
//   {"cmd":"exit"}                   -> {"event":"exit"}, then the process stops (also on EOF)
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { hexToBytes, makePrivateKey } from '../keys.mjs'

const PERF = '/perf/1.0.0'
const PERF_CHUNK = 65536
const IO_TIMEOUT_MS = 120_000

process.stdout.on('error', () => process.exit(0))
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (message) => { emit({ event: 'error', cmd: 'start', message }); process.exit(2) }
const str = (x) => x?.toString()

function parseArgs (argv) {
  const o = { listen: [], announce: [], relayServer: false, circuit: false, dcutr: false, unilateral: true, autonat: false }
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]
    const value = () => { if (i + 1 >= argv.length) fail(`${flag} needs a value`); return argv[++i] }
    const count = () => { const v = Number(value()); if (!Number.isSafeInteger(v) || v < 0) fail(`${flag}: not a count`); return v }
    switch (flag) {
      case '--listen': o.listen.push(value()); break
      case '--announce': o.announce.push(value()); break
      case '--dial-port': o.dialPort = count(); break
      case '--relay-server': o.relayServer = true; break
      case '--relay-data-limit': o.relayDataLimit = count(); break
      case '--relay-duration-limit': o.relayDurationLimit = count(); break
      case '--circuit': o.circuit = true; break
      case '--dcutr': o.dcutr = true; o.circuit = true; break
      case '--no-unilateral': o.unilateral = false; break
      case '--autonat': o.autonat = true; break
      case '--key-seed': o.keySeed = value(); break
      default: fail(`unknown flag ${flag}`)
    }
  }
  if (o.listen.length === 0) o.listen.push('/ip4/0.0.0.0/tcp/0')
  for (const a of [...o.listen, ...o.announce]) {
    try { multiaddr(a) } catch (err) { fail(`${a}: ${err.message}`) }
  }
  return o
}

// The laboratory's addresses, and loopback; nothing else is ever dialled.
function inLab (ma) {
  const s = ma.toString()
  return /^\/ip4\/(198\.1[89]\.\d+\.\d+|127\.\d+\.\d+\.\d+)(\/|$)/.test(s) || s.startsWith('/p2p/')
}

async function services (o) {
  const s = { identify: identify(), ping: ping() }
  if (o.relayServer) {
    const { circuitRelayServer } = await import('@libp2p/circuit-relay-v2')
    const unlimited = o.relayDataLimit === 0 || o.relayDurationLimit === 0
    s.relay = circuitRelayServer({
      reservations: {
        maxReservations: 64,
        applyDefaultLimit: !unlimited,
        ...(o.relayDataLimit ? { defaultDataLimit: BigInt(o.relayDataLimit) } : {}),
        ...(o.relayDurationLimit ? { defaultDurationLimit: o.relayDurationLimit } : {})
      }
    })
  }
  if (o.dcutr) s.dcutr = (await import('@libp2p/dcutr')).dcutr()
  if (o.autonat) s.autonat = (await import('@libp2p/autonat-v2')).autoNATv2()
  return s
}

async function handlePerf (stream, connection) {
  try {
    let header = new Uint8Array(0)
    let uploaded = 0
    for await (const c of stream) {
      let b = c instanceof Uint8Array ? c : c.subarray()
      if (header.byteLength < 8) {
        const take = Math.min(8 - header.byteLength, b.byteLength)
        header = Uint8Array.of(...header, ...b.subarray(0, take))
        b = b.subarray(take)
      }
      uploaded += b.byteLength
    }
    if (header.byteLength < 8) throw new Error('perf: stream ended before the 8-byte download size')
    const download = Number(new DataView(header.buffer).getBigUint64(0))
    await sendZeros(stream, download)
    await stream.close({ signal: AbortSignal.timeout(IO_TIMEOUT_MS) })
    emit({ event: 'perf-served', peer: str(connection.remotePeer), uploaded, downloaded: download })
  } catch (err) {
    stream.abort(err)
    emit({ event: 'error', cmd: 'perf-serve', peer: str(connection.remotePeer), message: String(err.message ?? err) })
  }
}

async function sendZeros (stream, n) {
  const block = new Uint8Array(PERF_CHUNK)
  for (let left = n; left > 0;) {
    const part = left >= block.byteLength ? block : block.subarray(0, left)
    left -= part.byteLength
    if (!stream.send(part)) await stream.onDrain({ signal: AbortSignal.timeout(IO_TIMEOUT_MS) })
  }
}

async function perf (node, to, upload, download) {
  const start = Date.now()
  const stream = await node.dialProtocol(to, PERF, { runOnLimitedConnection: true, signal: AbortSignal.timeout(IO_TIMEOUT_MS) })
  const header = new Uint8Array(8)
  new DataView(header.buffer).setBigUint64(0, BigInt(download))
  let got = 0
  const reader = (async () => { for await (const c of stream) got += c.byteLength })()
  stream.send(header)
  await sendZeros(stream, upload)
  await stream.close({ signal: AbortSignal.timeout(IO_TIMEOUT_MS) })
  await reader
  if (got !== download) throw new Error(`perf: received ${got} of ${download} bytes`)
  return Date.now() - start
}

const o = parseArgs(process.argv.slice(2))
const privateKey = await makePrivateKey('ed25519', o.keySeed === undefined ? undefined : hexToBytes(o.keySeed, '--key-seed'))
const transports = [tcp(o.dialPort === undefined ? {} : { dialOpts: { localPort: o.dialPort } })]
if (o.circuit || o.listen.some(a => a.endsWith('/p2p-circuit'))) {
  transports.push((await import('@libp2p/circuit-relay-v2')).circuitRelayTransport())
}

let node
try {
  node = await createLibp2p({
    start: false,
    privateKey,
    addresses: { listen: o.listen, appendAnnounce: o.announce },
    transports,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionGater: { denyDialMultiaddr: async (ma) => !inLab(ma) },
    connectionManager: { inboundConnectionThreshold: 100_000, maxIncomingPendingConnections: 1000 },
    services: await services(o)
  })
} catch (err) {
  fail(`createLibp2p: ${err.message ?? err}`)
}
if (o.dcutr && !o.unilateral) {
  node.services.dcutr.attemptUnilateralConnectionUpgrade = async () => false
}
await node.handle(PERF, handlePerf, { maxInboundStreams: 64, maxOutboundStreams: 64, runOnLimitedConnection: true })

const limited = (conn) => conn.limits !== undefined
const relayed = (conn) => str(conn.remoteAddr).includes('/p2p-circuit')
const connInfo = (conn) => ({ peer: str(conn.remotePeer), remoteAddr: str(conn.remoteAddr), direction: conn.direction, limited: limited(conn), relayed: relayed(conn) })
node.addEventListener('connection:open', (evt) => emit({ event: 'connected', ...connInfo(evt.detail), t: Date.now() }))
node.addEventListener('connection:close', (evt) => emit({ event: 'disconnected', ...connInfo(evt.detail), t: Date.now() }))
let started = false
node.addEventListener('self:peer:update', () => { if (started) emit({ event: 'addrs', addrs: node.getMultiaddrs().map(str) }) })

try {
  await node.start()
} catch (err) {
  fail(`start: ${err.message ?? err}`)
}
started = true
emit({ event: 'ready', peerId: str(node.peerId), addrs: node.getMultiaddrs().map(str) })

function target (c) {
  if (c.addr !== undefined) {
    const ma = multiaddr(c.addr)
    if (!inLab(ma)) throw new Error(`refusing to dial ${c.addr} outside the laboratory`)
    return ma
  }
  if (c.peer !== undefined) return peerIdFromString(c.peer)
  throw new Error('needs "addr" or "peer"')
}

const peerOf = (c) => c.peer ?? /\/p2p\/([^/]+)$/.exec(c.addr ?? '')?.[1] ?? null
let stopping = false

async function run (c) {
  const id = c.id
  switch (c.cmd) {
    case 'dial': {
      const conn = await node.dial(target(c), { signal: AbortSignal.timeout(30_000) })
      return { event: 'dial', id, ...connInfo(conn) }
    }
    case 'ping': {
      const rtt = await node.services.ping.ping(target(c), { runOnLimitedConnection: true, signal: AbortSignal.timeout(30_000) })
      return { event: 'ping', id, peer: peerOf(c), rtt }
    }
    case 'perf': {
      const upload = c.upload ?? 0
      const download = c.download ?? 0
      const ms = await perf(node, target(c), upload, download)
      return { event: 'perf', id, peer: peerOf(c), upload, download, ms }
    }
    case 'connections':
      return { event: 'connections', id, connections: node.getConnections().map(connInfo) }
    case 'addrs':
      return { event: 'addrs', id, addrs: node.getMultiaddrs().map(str) }
    case 'reservations':
      if (node.services.relay === undefined) throw new Error('not a relay (--relay-server)')
      return { event: 'reservations', id, peers: [...node.services.relay.reservations.keys()].map(str) }
    case 'exit':
      stopping = true
      return { event: 'exit', id }
    default:
      throw new Error(`unknown command ${c.cmd}`)
  }
}

async function stop () {
  stopping = true
  await Promise.race([node.stop(), new Promise(resolve => setTimeout(resolve, 3000))])
  process.exit(0)
}

const rl = createInterface({ input: process.stdin })
rl.on('line', (line) => {
  let c
  try { c = JSON.parse(line) } catch { emit({ event: 'error', cmd: 'parse', message: 'not JSON' }); return }
  run(c).then(answer => {
    emit(answer)
    if (stopping) stop()
  }, err => emit({ event: 'error', id: c.id, cmd: c.cmd, message: String(err.message ?? err) }))
})
rl.on('close', () => { stop() })
