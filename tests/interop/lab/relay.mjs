// The laboratory's relay: a js-libp2p circuit relay v2 server (@libp2p/circuit-relay-v2), that
// is node.mjs with --relay-server; every other node.mjs flag and command applies. Run it on the
// laboratory's internet with public-ranges.mjs so that it counts its own address as public:
//   ip netns exec <lab>-relay node --import ./public-ranges.mjs relay.mjs \
//     --listen /ip4/198.18.0.10/tcp/4001
process.argv.splice(2, 0, '--relay-server')
await import('./node.mjs')
