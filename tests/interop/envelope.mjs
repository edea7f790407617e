// The "/qov/1.0.0" envelope protocol for the js peer, written from the wire format alone (no
// code of ours): each stream carries one frame, a 4-byte little-endian length and then a
// QOVEnvelope in protobuf encoding (at most 4 MiB). A signed envelope carries
//   signature = Ed25519(SHA-256("<message_id>:<sender_did>:<timestamp>"))
// made with the key of sender_did, a did:key DID: "did:key:z" + base58btc(ED 01 20 || the
// 32-byte Ed25519 public key). This peer's DID is derived from its own libp2p key, so its libp2p
// identity and its DID are one key. The envelope is encoded and decoded by hand below.
//
// What the peer does with inbound envelopes: reads one frame per stream; when sender_did is set
// it verifies the signature (an invalid or missing one drops the envelope); a verified or
// unsigned envelope that is not an acknowledgement and has a message ID is acknowledged on a new
// stream to the connection's remote peer with { message_id: id + "-ack", sys_msg: { data:
// { ack: id } } }. Every inbound envelope is reported as an "envelope" event (see peer.mjs).
import { createHash, randomBytes } from 'node:crypto'
import { generateKeyPair, publicKeyFromRaw } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { base58btc } from 'multiformats/bases/base58'

export const QOV_PROTOCOL = '/qov/1.0.0'
const MAX_FRAME = 4 * 1024 * 1024
const IO_TIMEOUT_MS = 30_000

// ---- protobuf, by hand ------------------------------------------------------------------------

const enc = new TextEncoder()
const dec = new TextDecoder()

function varint (n) { // n: BigInt (int64 two's complement for negatives) or Number
  let v = BigInt.asUintN(64, BigInt(n))
  const out = []
  while (v >= 0x80n) { out.push(Number(v & 0x7fn) | 0x80); v >>= 7n }
  out.push(Number(v))
  return out
}

function field (no, wire, body) { // body: array of bytes or Uint8Array
  return [...varint((no << 3) | wire), ...(wire === 2 ? varint(body.length) : []), ...body]
}

const str = (no, s) => (s === undefined || s === '' ? [] : field(no, 2, enc.encode(s)))
const bytes = (no, b) => (b === undefined || b.length === 0 ? [] : field(no, 2, b))
const msg = (no, parts) => field(no, 2, parts) // always present, even when empty

// env: { messageId, senderDid, receiverDid, timestamp (BigInt|Number), signature (Uint8Array),
// topic, text (AgentMessage.text) | humanText (HumanMessage.text.text) | sysData ({k: v}) }
export function encodeEnvelope (env) {
  const out = [
    ...str(1, env.messageId), ...str(2, env.senderDid), ...str(3, env.receiverDid),
    ...(env.timestamp === undefined || BigInt(env.timestamp) === 0n ? [] : [...varint(32), ...varint(env.timestamp)]),
    ...bytes(5, env.signature), ...str(6, env.topic)
  ]
  if (env.text !== undefined) out.push(...msg(10, str(15, env.text)))
  else if (env.humanText !== undefined) out.push(...msg(11, msg(10, [...str(1, env.humanText), ...str(2, 'plain')])))
  else if (env.sysData !== undefined) {
    const entries = Object.entries(env.sysData).flatMap(([k, v]) => msg(2, [...str(1, k), ...str(2, v)]))
    out.push(...msg(14, entries))
  }
  return Uint8Array.from(out)
}

// Yields [fieldNo, wireType, value] with value a BigInt (varint) or a Uint8Array.
function * fields (buf) {
  let i = 0
  const readVarint = () => {
    let v = 0n
    for (let shift = 0n; shift < 70n; shift += 7n) {
      if (i >= buf.length) throw new Error('truncated varint')
      const b = buf[i++]
      v |= BigInt(b & 0x7f) << shift
      if ((b & 0x80) === 0) return v
    }
    throw new Error('varint too long')
  }
  while (i < buf.length) {
    const key = readVarint()
    const no = Number(key >> 3n)
    const wire = Number(key & 7n)
    if (no === 0) throw new Error('field number 0')
    if (wire === 0) yield [no, wire, readVarint()]
    else if (wire === 2) {
      const n = Number(readVarint())
      if (i + n > buf.length) throw new Error('truncated field')
      yield [no, wire, buf.subarray(i, i + n)]
      i += n
    } else if (wire === 1 || wire === 5) {
      const n = wire === 1 ? 8 : 4
      if (i + n > buf.length) throw new Error('truncated fixed field')
      i += n
    } else throw new Error(`wire type ${wire}`)
  }
}

export function decodeEnvelope (buf) {
  const env = { messageId: '', senderDid: '', receiverDid: '', timestamp: 0n, signature: new Uint8Array(0), topic: '' }
  for (const [no, wire, v] of fields(buf)) {
    const s = () => { if (wire !== 2) throw new Error(`field ${no}: wrong wire type`); return dec.decode(v) }
    switch (no) {
      case 1: env.messageId = s(); break
      case 2: env.senderDid = s(); break
      case 3: env.receiverDid = s(); break
      case 4: env.timestamp = BigInt.asIntN(64, v); break
      case 5: env.signature = Uint8Array.from(v); break
      case 6: env.topic = s(); break
      case 10: env.payload = 'agent_msg'; for (const [n2, , v2] of fields(v)) if (n2 === 15) env.text = dec.decode(v2); break
      case 11: env.payload = 'human_msg'
        for (const [n2, , v2] of fields(v)) if (n2 === 10) for (const [n3, , v3] of fields(v2)) if (n3 === 1) env.humanText = dec.decode(v3)
        break
      case 12: env.payload = 'mail_msg'; break
      case 13: env.payload = 'webrtc_sig'; break
      case 14: env.payload = 'sys_msg'; env.sysData = {}
        for (const [n2, , v2] of fields(v)) {
          if (n2 !== 2) continue
          let k = ''; let val = ''
          for (const [n3, , v3] of fields(v2)) { if (n3 === 1) k = dec.decode(v3); if (n3 === 2) val = dec.decode(v3) }
          env.sysData[k] = val
        }
        break
      default: break // unknown fields are allowed
    }
  }
  return env
}

// ---- signature and DID ------------------------------------------------------------------------

export function didFromPublicKey (raw32) {
  return 'did:key:' + base58btc.encode(Uint8Array.from([0xed, 0x01, 0x20, ...raw32]))
}

function publicKeyFromDid (did) {
  if (!did.startsWith('did:key:z')) throw new Error('invalid DID format')
  const b = base58btc.decode(did.slice('did:key:'.length))
  if (b.length !== 35 || b[0] !== 0xed || b[1] !== 0x01 || b[2] !== 0x20) throw new Error('not an ed25519 did:key')
  return publicKeyFromRaw(b.subarray(3))
}

export function signingDigest (env) {
  const text = `${env.messageId ?? ''}:${env.senderDid ?? ''}:${BigInt(env.timestamp ?? 0).toString()}`
  return new Uint8Array(createHash('sha256').update(text).digest())
}

// true / false, or throws when there is nothing to check or the DID does not decode.
async function verifyEnvelope (env) {
  if (env.senderDid === '') throw new Error('missing sender_did')
  if (env.signature.length === 0) throw new Error('missing signature')
  const key = publicKeyFromDid(env.senderDid)
  if (env.signature.length !== 64) return false
  return await key.verify(signingDigest(env), env.signature)
}

function frame (body) {
  const out = new Uint8Array(4 + body.length)
  new DataView(out.buffer).setUint32(0, body.length, true)
  out.set(body, 4)
  return out
}

const hex = (b) => Buffer.from(b).toString('hex')

// ---- the peer side ----------------------------------------------------------------------------

export async function setupEnvelopes ({ node, emit, privateKey, handlerOpts }) {
  const did = privateKey.type === 'Ed25519' ? didFromPublicKey(privateKey.publicKey.raw) : null
  const waiting = new Map() // message ID -> resolve, for acknowledgements the bench awaits
  let received = 0

  async function sendFrame (target, bytes) {
    const stream = await node.dialProtocol(target, QOV_PROTOCOL, { maxOutboundStreams: 4096, runOnLimitedConnection: true, signal: AbortSignal.timeout(IO_TIMEOUT_MS) })
    try {
      if (!stream.send(bytes)) await stream.onDrain({ signal: AbortSignal.timeout(IO_TIMEOUT_MS) })
      await stream.close({ signal: AbortSignal.timeout(IO_TIMEOUT_MS) })
    } catch (err) {
      stream.abort(err)
      throw err
    }
  }

  async function readFrame (stream) {
    let buf = new Uint8Array(0)
    let need = 4
    for await (const c of stream) {
      const b = c instanceof Uint8Array ? c : c.subarray()
      const joined = new Uint8Array(buf.length + b.length)
      joined.set(buf)
      joined.set(b, buf.length)
      buf = joined
      if (buf.length >= 4 && need === 4) {
        const n = new DataView(buf.buffer, buf.byteOffset).getUint32(0, true)
        if (n > MAX_FRAME) throw new Error(`message too large: ${n} bytes`)
        need = 4 + n
      }
      if (buf.length >= 4 && buf.length >= need) break
    }
    if (buf.length < 4 || buf.length < need) return null
    return buf.subarray(4, need)
  }

  async function handle (stream, connection) {
    const peer = connection.remotePeer.toString()
    let env
    try {
      const body = await readFrame(stream)
      await stream.close({ signal: AbortSignal.timeout(IO_TIMEOUT_MS) }).catch(() => {})
      if (body === null) return
      env = decodeEnvelope(body)
    } catch (err) {
      stream.abort(err)
      emit({ event: 'error', cmd: 'envelope-serve', peer, message: String(err.message ?? err) })
      return
    }
    received++
    const out = {
      event: 'envelope', peer, messageId: env.messageId, senderDid: env.senderDid, receiverDid: env.receiverDid,
      timestamp: env.timestamp.toString(), payload: env.payload ?? null, text: env.text ?? env.humanText ?? null,
      ack: env.sysData?.ack ?? null, signatureHex: hex(env.signature), verified: null
    }
    if (env.senderDid !== '') {
      try {
        out.verified = await verifyEnvelope(env)
      } catch (err) {
        out.verified = false
        out.verifyError = String(err.message ?? err)
      }
    }
    const isAck = env.sysData !== undefined && Object.hasOwn(env.sysData, 'ack')
    if (isAck && waiting.has(env.sysData.ack)) {
      waiting.get(env.sysData.ack)()
      waiting.delete(env.sysData.ack)
      return // bench acknowledgements are not reported one by one
    }
    emit(out)
    if (isAck || out.verified === false || env.messageId === '') return
    try {
      await sendFrame(connection.remotePeer, frame(encodeEnvelope({ messageId: env.messageId + '-ack', sysData: { ack: env.messageId } })))
    } catch (err) {
      emit({ event: 'error', cmd: 'envelope-ack', peer, message: String(err.message ?? err) })
    }
  }

  await node.handle(QOV_PROTOCOL, handle, { ...handlerOpts, maxInboundStreams: 4096 })

  // Builds (and signs, unless sign is false; "forge" signs with a throwaway key) an envelope.
  async function build (c, id) {
    const env = {
      messageId: id,
      senderDid: c.senderDid ?? (c.sign === false ? '' : did),
      receiverDid: c.receiverDid,
      timestamp: c.timestamp === undefined ? BigInt(Date.now()) : BigInt(c.timestamp),
      topic: c.topic,
      text: c.text ?? 'hello from js'
    }
    if (c.sign !== false && env.senderDid) {
      const key = c.sign === 'forge' ? await generateKeyPair('Ed25519') : privateKey
      env.signature = await key.sign(signingDigest(env))
    }
    return env
  }

  const target = (c, helpers) => helpers.target(c)

  function commands (helpers) {
    return {
      async 'envelope-did' () {
        if (did === null) throw new Error('the peer key is not Ed25519')
        return { did, peer: node.peerId.toString() }
      },
      // {"cmd":"envelope-send","peer"|"addr","messageId","text","timestamp","senderDid","sign":true|false|"forge"}
      async 'envelope-send' (c) {
        const env = await build(c, c.messageId ?? 'js-' + hex(randomBytes(8)))
        await sendFrame(target(c, helpers), frame(encodeEnvelope(env)))
        return { peer: helpers.targetPeer(c), messageId: env.messageId, senderDid: env.senderDid, signatureHex: hex(env.signature ?? []) }
      },
      // {"cmd":"envelope-raw","peer"|"addr","hex"}: any bytes on one stream
      async 'envelope-raw' (c) {
        await sendFrame(target(c, helpers), Uint8Array.from(Buffer.from(c.hex ?? '', 'hex')))
        return { peer: helpers.targetPeer(c) }
      },
      // {"cmd":"envelope-bench","peer"|"addr","count":N,"inflight":K,"sign":bool}: N envelopes,
      // each on a new stream, K at a time, each done when its acknowledgement arrives.
      async 'envelope-bench' (c) {
        const count = helpers.positiveInt(c.count, 'count', 1000)
        const inflight = Math.max(1, helpers.positiveInt(c.inflight, 'inflight', 1))
        const tgt = target(c, helpers)
        await node.dial(tgt, { signal: AbortSignal.timeout(IO_TIMEOUT_MS) })
        const prefix = 'bench-' + hex(randomBytes(4)) + '-'
        let next = 0
        let failed = 0
        const start = performance.now()
        const worker = async () => {
          while (next < count) {
            const id = prefix + (next++)
            const acked = new Promise((resolve, reject) => {
              waiting.set(id, resolve)
              setTimeout(() => reject(new Error('no acknowledgement within 10 s')), 10_000).unref()
            })
            try {
              await sendFrame(tgt, frame(encodeEnvelope(await build(c, id))))
              await acked
            } catch {
              failed++
              waiting.delete(id)
            }
          }
        }
        await Promise.all(Array.from({ length: inflight }, worker))
        const ms = performance.now() - start
        return { peer: helpers.targetPeer(c), count, inflight, failed, ms, rate: (count - failed) / (ms / 1000) }
      },
      async 'envelope-stats' () { return { received } }
    }
  }
  return { did, commands }
}
