// Makes js-libp2p count chosen IP ranges as public.
//
// js-libp2p (3.x, @libp2p/utils) counts every special-purpose range as private, among them the
// benchmarking range 198.18.0.0/15 that the NAT laboratory's "internet" uses, and its hole
// punching, identify (observed addresses), AutoNAT v2 client and server and address manager all
// drop private addresses in code; no option changes that. This hook rewrites
// @libp2p/utils/dist/src/private-ip.js as it is loaded so that `isPrivateIp` (and through it
// `isPrivate` for multiaddrs) answers "not private" for the ranges given here and keeps its own
// answer for everything else.
//
// Use (Node 22):
//   node --import ./tests/interop/lab/public-ranges.mjs peer.mjs ...
//   QOV_PUBLIC_RANGES=198.18.0.0/16,127.0.0.0/8 node --import .../public-ranges.mjs ...
//   NODE_OPTIONS="--import $PWD/tests/interop/lab/public-ranges.mjs" js_start ...   (lib.sh peers)
//
// QOV_PUBLIC_RANGES is a comma-separated list of IPv4 or IPv6 CIDR ranges; unset or empty means
// 198.18.0.0/16 (the laboratory's internet; its home networks in 198.19.0.0/16 stay private).
// Adding 127.0.0.0/8 lets loopback tests exercise code that only takes public addresses. A range
// that does not parse, or a js-libp2p whose private-ip.js no longer has the expected shape, stops
// the process at start-up instead of silently leaving the ranges private.
import { register } from 'node:module'

const ranges = (process.env.QOV_PUBLIC_RANGES ?? '')
  .split(',')
  .map(s => s.trim())
  .filter(s => s !== '')
const publicRanges = ranges.length > 0 ? ranges : ['198.18.0.0/16']

register(new URL('./public-ranges-hooks.mjs', import.meta.url), {
  data: { publicRanges }
})
