// Module hooks for dial-role.mjs (runs on Node's hooks thread). Each rewrite names the module,
// the text it expects exactly once, and its replacement.
const kRewrites = [
  {
    // The dial queue keeps the caller's `initiator` in the queued job's options.
    module: '/libp2p/dist/src/connection-manager/dial-queue.js',
    from: '            onProgress: options.onProgress\n        });',
    to: '            onProgress: options.onProgress,\n            initiator: options.initiator\n        });'
  },
  {
    // The upgrader tells the muxer the role it chose (inbound when not the initiator)...
    module: '/libp2p/dist/src/upgrader.js',
    from: '            muxer = muxerFactory.createStreamMuxer(stream);',
    to: '            stream.upgradeDirection = direction;\n            muxer = muxerFactory.createStreamMuxer(stream);'
  },
  {
    // ...and yamux takes its client/server role from it rather than from the socket.
    module: '/@chainsafe/libp2p-yamux/dist/src/muxer.js',
    from: "        this.client = maConn.direction === 'outbound';",
    to: "        this.client = (maConn.upgradeDirection ?? maConn.direction) === 'outbound';"
  }
]

export async function load (url, context, nextLoad) {
  const result = await nextLoad(url, context)
  const rewrite = kRewrites.find(r => url.endsWith(r.module))
  if (rewrite === undefined) {
    return result
  }
  const source = typeof result.source === 'string'
    ? result.source
    : Buffer.from(result.source).toString('utf8')
  const at = source.indexOf(rewrite.from)
  if (at < 0 || source.indexOf(rewrite.from, at + 1) >= 0) {
    throw new Error(`dial-role: ${url} is not shaped as expected; the hook needs updating`)
  }
  return { ...result, source: source.replace(rewrite.from, rewrite.to), shortCircuit: true }
}
