// One js-libp2p node running AutoNAT v2 (@libp2p/autonat-v2, client and server) for the
// AutoNAT interop test, driven by JSON lines as ../peer.mjs is (tests/interop/lib.sh starts it
// with proc_start and talks to it with js_call/js_wait).
//
// js counts loopback as private and then neither asks about nor dials such addresses: run it
// with the range hook, e.g.
//   QOV_PUBLIC_RANGES=127.0.0.0/8 node --import ./lab/public-ranges.mjs autonat.mjs ...
//
// Flags
//   --listen <multiaddr>   repeatable; loopback only (default /ip4/127.0.0.1/tcp/0)
// Output: {"event":"ready","peerId","addrs"} (addrs: every transport address, verified or not),
//   then {"event":"connected","peer","remoteAddr","direction"} per connection.
// Commands (each may carry "id", repeated in its answer):
//   {"cmd":"dial","addr"}   -> {"event":"dial","peer","remoteAddr"}
//   {"cmd":"addrs"}         -> {"event":"addrs","addrs":[{"addr","verified","type"}]}  what js's
//                              address manager holds, with AutoNAT's verdicts
//   {"cmd":"exit"}          -> {"event":"exit"}, then the process stops (also on EOF)
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { autoNATv2 } from '@libp2p/autonat-v2'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

process.stdout.on('error', () => process.exit(0))
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const isLoopback = (ma) => /^\/ip4\/127\.\d+\.\d+\.\d+(\/|$)/.test(ma.toString())

const listen = []
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--listen' && i + 1 < process.argv.length) {
    listen.push(process.argv[++i])
  } else {
    emit({ event: 'error', cmd: 'start', message: `unknown flag ${process.argv[i]}` })
    process.exit(2)
  }
}
if (listen.length === 0) listen.push('/ip4/127.0.0.1/tcp/0')
for (const a of listen) {
  if (!isLoopback(a)) {
    emit({ event: 'error', cmd: 'start', message: `--listen ${a}: only loopback addresses` })
    process.exit(2)
  }
}

const node = await createLibp2p({
  addresses: { listen },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // Nothing outside this machine is ever dialled.
  connectionGater: { denyDialMultiaddr: async (ma) => !isLoopback(ma) },
  services: { identify: identify(), autonat: autoNATv2() }
})

const addressManager = node.services.autonat.client.components.addressManager
node.addEventListener('connection:open', (evt) => {
  const c = evt.detail
  emit({ event: 'connected', peer: c.remotePeer.toString(), remoteAddr: c.remoteAddr.toString(), direction: c.direction })
})

const commands = {
  async dial (c) {
    const conn = await node.dial(multiaddr(c.addr))
    return { peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() }
  },
  async addrs () {
    return {
      addrs: addressManager.getAddressesWithMetadata().map(a => ({
        addr: a.multiaddr.toString(), verified: a.verified, type: a.type
      }))
    }
  }
}

emit({
  event: 'ready',
  peerId: node.peerId.toString(),
  addrs: addressManager.getAddressesWithMetadata().map(a => `${a.multiaddr}/p2p/${node.peerId}`)
})

let stopping = false
async function shutdown (code) {
  if (stopping) return
  stopping = true
  setTimeout(() => process.exit(code), 5000).unref()
  try { await node.stop() } catch { /* exiting anyway */ }
  process.exit(code)
}

async function run (line) {
  let c
  try {
    c = JSON.parse(line)
  } catch {
    emit({ event: 'error', cmd: null, message: 'not JSON' })
    return
  }
  if (c.cmd === 'exit') {
    emit({ event: 'exit', id: c.id })
    await shutdown(0)
    return
  }
  const fn = Object.hasOwn(commands, c.cmd) ? commands[c.cmd] : undefined
  if (fn === undefined) {
    emit({ event: 'error', cmd: c.cmd ?? null, id: c.id, message: `unknown command ${c.cmd}` })
    return
  }
  try {
    emit({ event: c.cmd, id: c.id, ...(await fn(c)) })
  } catch (err) {
    emit({ event: 'error', cmd: c.cmd, id: c.id, message: String(err?.message ?? err) })
  }
}

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity })
rl.on('line', (line) => { if (line.trim() !== '') run(line) })
rl.on('close', () => shutdown(0))
process.on('SIGTERM', () => shutdown(0))
process.on('SIGINT', () => shutdown(0))
