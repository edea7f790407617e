// Module hooks for public-ranges.mjs (runs on Node's hooks thread): rewrites
// @libp2p/utils/dist/src/private-ip.js so that addresses in the configured ranges are not private.
import { IpNet } from '@chainsafe/netmask'

const kTarget = '/@libp2p/utils/dist/src/private-ip.js'
const kStockExport = 'export function isPrivateIp(ip) {'

let publicRanges = []

export async function initialize (data) {
  publicRanges = data?.publicRanges ?? []
  for (const cidr of publicRanges) {
    // IpNet throws on a malformed range; a range without a prefix length would silently mean a
    // single address, so require one.
    if (!/^[0-9a-fA-F:.]+\/\d{1,3}$/.test(cidr)) {
      throw new Error(`public-ranges: not a CIDR range: ${JSON.stringify(cidr)}`)
    }
    // eslint-disable-next-line no-new
    new IpNet(cidr)
  }
}

export async function load (url, context, nextLoad) {
  const result = await nextLoad(url, context)
  if (!url.endsWith(kTarget)) {
    return result
  }
  const source = typeof result.source === 'string'
    ? result.source
    : Buffer.from(result.source).toString('utf8')
  if (!source.includes(kStockExport)) {
    throw new Error(`public-ranges: ${url} has no "${kStockExport}"; the hook needs updating`)
  }
  const rewritten = source.replace(kStockExport, 'function stockIsPrivateIp(ip) {') + `
const PUBLIC_RANGES = ${JSON.stringify(publicRanges)}.map(cidr => new IpNet(cidr));
export function isPrivateIp(ip) {
    const stock = stockIsPrivateIp(ip);
    if (stock !== true) {
        return stock;
    }
    const parsed = parseIP(ip);
    const addr = parsed.length === 16 && isIPv4mappedIPv6(parsed) ? iPv4FromIPv6(parsed) : parsed;
    return !PUBLIC_RANGES.some(net => net.contains(addr));
}
`
  return { ...result, source: rewritten, shortCircuit: true }
}
