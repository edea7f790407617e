// Prints one JSON line per argument: {"addr":..., "isPrivate":...} as js-libp2p's @libp2p/utils
// classifies the multiaddr (or bare IP). Used to check public-ranges.mjs.
import { isPrivate, isPrivateIp } from '@libp2p/utils'
import { multiaddr } from '@multiformats/multiaddr'

for (const a of process.argv.slice(2)) {
  const v = a.startsWith('/') ? isPrivate(multiaddr(a)) : isPrivateIp(a)
  console.log(JSON.stringify({ addr: a, isPrivate: v }))
}
