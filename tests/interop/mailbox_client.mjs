// A js-libp2p mailbox client: one "/qov/mailbox/1.0" exchange with a mail server, written from
// the protocol's description alone (4-byte big-endian length, then a JSON object; envelopes are
// binary QOVEnvelope records in standard base64). Run with the pinned Node 22.
//
//   node mailbox_client.mjs --key-seed <hex32> --whoami
//        -> {"event":"whoami","peerId","did"}
//   node mailbox_client.mjs --key-seed <hex32> --server <multiaddr/p2p/id> --op store
//        --receiver <did> --id <message id> [--envelope-hex <hex>]
//   node mailbox_client.mjs ... --op fetch --receiver <did>
//   node mailbox_client.mjs ... --op ack --receiver <did> --ids a,b,c
//        -> {"event":"answer","status","error","count","messageIds":[...]} (one line)
//   failures -> {"event":"error","message"} and exit status 1
//
// Only loopback addresses are dialled.
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { base58btc } from 'multiformats/bases/base58'
import { hexToBytes, makePrivateKey } from './keys.mjs'

const PROTOCOL = '/qov/mailbox/1.0'
const TIMEOUT_MS = 20_000

function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }
function fail (message) {
  emit({ event: 'error', message: String(message) })
  process.exit(1)
}

function parseArgs (argv) {
  const o = {}
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i]
    if (k === '--whoami') { o.whoami = true; continue }
    if (!k.startsWith('--') || i + 1 >= argv.length) fail(`bad argument ${k}`)
    o[k.slice(2)] = argv[++i]
  }
  return o
}

// ---- the envelope record (protobuf wire format, the few fields used here) ----------------------

function varint (n) {
  const out = []
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  out.push(n)
  return out
}

function field (num, bytes) {
  return [...varint((num << 3) | 2), ...varint(bytes.length), ...bytes]
}

// message_id = 1, sender_did = 2, agent_msg = 10 { text = 15 }
function encodeEnvelope (id, sender, text) {
  const enc = new TextEncoder()
  const agent = field(15, [...enc.encode(text)])
  return Uint8Array.from([...field(1, [...enc.encode(id)]), ...field(2, [...enc.encode(sender)]), ...field(10, agent)])
}

function readVarint (b, pos) {
  let n = 0
  let mul = 1
  for (;;) {
    if (pos >= b.length) throw new Error('truncated varint')
    const c = b[pos++]
    n += (c & 0x7f) * mul
    if (c < 0x80) return [n, pos]
    mul *= 128
  }
}

function envelopeID (b) {
  let pos = 0
  while (pos < b.length) {
    let key
    [key, pos] = readVarint(b, pos)
    const wire = key & 7
    if (wire === 0) { [, pos] = readVarint(b, pos); continue }
    if (wire === 1) { pos += 8; continue }
    if (wire === 5) { pos += 4; continue }
    if (wire !== 2) throw new Error(`wire type ${wire}`)
    let len
    [len, pos] = readVarint(b, pos)
    if ((key >> 3) === 1) return new TextDecoder().decode(b.subarray(pos, pos + len))
    pos += len
  }
  return ''
}

// ---- frames -------------------------------------------------------------------------------------

function frame (obj) {
  const body = new TextEncoder().encode(JSON.stringify(obj))
  const out = new Uint8Array(4 + body.length)
  new DataView(out.buffer).setUint32(0, body.length, false)
  out.set(body, 4)
  return out
}

async function readFrame (stream) {
  const parts = []
  let have = 0
  let want = -1
  for await (const chunk of stream) {
    const b = chunk instanceof Uint8Array ? chunk : chunk.subarray()
    parts.push(b)
    have += b.byteLength
    if (want < 0 && have >= 4) {
      const all = Buffer.concat(parts)
      want = 4 + all.readUInt32BE(0)
      if (want - 4 > 4 * 1024 * 1024) throw new Error('message too large')
    }
    if (want >= 0 && have >= want) break
  }
  const all = Buffer.concat(parts)
  if (want < 0 || all.length < want) throw new Error(`stream ended after ${all.length} bytes`)
  return JSON.parse(all.subarray(4, want).toString('utf8'))
}

// ---- main ---------------------------------------------------------------------------------------

const o = parseArgs(process.argv.slice(2))
if (!o['key-seed']) fail('--key-seed required')
const privateKey = await makePrivateKey('ed25519', hexToBytes(o['key-seed'], '--key-seed'))
const did = 'did:key:' + base58btc.encode(Uint8Array.from([0xed, 0x01, 0x20, ...privateKey.publicKey.raw]))

const node = await createLibp2p({
  privateKey,
  addresses: { listen: [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionGater: {
    denyDialMultiaddr: async (ma) => {
      const s = ma.toString()
      return !(/^\/ip4\/127\.\d+\.\d+\.\d+(\/|$)/.test(s) || /^\/ip6\/::1(\/|$)/.test(s))
    }
  }
})
if (o.whoami) {
  emit({ event: 'whoami', peerId: node.peerId.toString(), did })
  await node.stop()
  process.exit(0)
}

try {
  const req = { op: o.op, receiver_did: o.receiver }
  if (o.op === 'ack') req.message_ids = (o.ids ?? '').split(',').filter((s) => s !== '')
  if (o.op === 'store') {
    const env = o['envelope-hex'] !== undefined ? hexToBytes(o['envelope-hex']) : encodeEnvelope(o.id, did, 'from js')
    req.envelope = Buffer.from(env).toString('base64')
  }
  const stream = await node.dialProtocol(multiaddr(o.server), PROTOCOL, { signal: AbortSignal.timeout(TIMEOUT_MS) })
  const answer = readFrame(stream)
  stream.send(frame(req))
  const resp = await answer
  await stream.close({ signal: AbortSignal.timeout(TIMEOUT_MS) }).catch(() => {})
  const ids = (resp.messages ?? []).map((m) => envelopeID(Buffer.from(m, 'base64')))
  emit({ event: 'answer', status: resp.status, error: resp.error ?? '', count: resp.count ?? 0, messageIds: ids })
} catch (err) {
  fail(err.message ?? err)
} finally {
  await node.stop()
}
process.exit(0)
