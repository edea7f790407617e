// Deterministic libp2p private keys for the interop peers and the test vectors.
//
//   ed25519    the 32-byte seed is the Ed25519 seed (RFC 8032 private key)
//   secp256k1  the 32-byte seed is the private scalar (must be in [1, n-1])
//   ecdsa      the 32-byte seed is the P-256 private scalar d (must be in [1, n-1])
//   rsa        no seed form: pass the PKCS#1 DER of an existing key, or get a fresh random key
import { createECDH, createPrivateKey } from 'node:crypto'
import {
  generateKeyPair,
  generateKeyPairFromSeed,
  privateKeyFromProtobuf,
  privateKeyFromRaw
} from '@libp2p/crypto/keys'

export const KEY_TYPES = ['ed25519', 'secp256k1', 'ecdsa', 'rsa']

function b64url (buf) {
  return Buffer.from(buf).toString('base64url')
}

export function hexToBytes (hex, what = 'hex') {
  if (typeof hex !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(hex)) {
    throw new Error(`${what}: not an even-length hex string`)
  }
  return new Uint8Array(Buffer.from(hex, 'hex'))
}

export function bytesToHex (buf) {
  return Buffer.from(buf).toString('hex')
}

// SEC1 DER (RFC 5915) of the P-256 key whose private scalar is `seed`.
export function p256Sec1FromScalar (seed) {
  const ecdh = createECDH('prime256v1')
  ecdh.setPrivateKey(Buffer.from(seed))
  const pub = ecdh.getPublicKey() // 0x04 || X || Y
  const key = createPrivateKey({
    format: 'jwk',
    key: { kty: 'EC', crv: 'P-256', d: b64url(seed), x: b64url(pub.subarray(1, 33)), y: b64url(pub.subarray(33)) }
  })
  return new Uint8Array(key.export({ type: 'sec1', format: 'der' }))
}

// Returns a libp2p PrivateKey. `seed` is a 32-byte Uint8Array or undefined (random key).
export async function makePrivateKey (type, seed) {
  if (seed !== undefined && seed.byteLength !== 32) {
    throw new Error('key seed must be 32 bytes')
  }
  switch (type) {
    case 'ed25519':
      return seed === undefined ? generateKeyPair('Ed25519') : generateKeyPairFromSeed('Ed25519', seed)
    case 'secp256k1':
      return seed === undefined ? generateKeyPair('secp256k1') : privateKeyFromRaw(seed)
    case 'ecdsa':
      return seed === undefined ? generateKeyPair('ECDSA', 'P-256') : privateKeyFromRaw(p256Sec1FromScalar(seed))
    case 'rsa':
      if (seed !== undefined) {
        throw new Error('rsa keys have no seed form; pass --private-key with a protobuf-encoded key')
      }
      return generateKeyPair('RSA', 2048)
    default:
      throw new Error(`unknown key type ${type}; want one of ${KEY_TYPES.join(', ')}`)
  }
}

// PKCS#1 DER of an RSA private key -> libp2p PrivateKey.
export function rsaFromPkcs1 (der) {
  return privateKeyFromRaw(der)
}

export { privateKeyFromProtobuf }
