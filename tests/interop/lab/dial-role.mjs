// Makes js-libp2p 3.x keep a dial's `initiator` option through its dial queue.
//
// Hole punching (@libp2p/dcutr) dials with `initiator: false` on one side so that the two ends of
// a TCP simultaneous open take opposite security and muxer roles. js-libp2p's dial queue
// (libp2p/dist/src/connection-manager/dial-queue.js) copies only some of a dial's options into
// the queued job and drops `initiator`, so both ends start Noise as initiators and the upgrade
// fails ("handshake stage 1 validation fail"); and yamux takes its client/server role from the
// socket's direction, which is "outbound" on both ends of a simultaneous open ("Both endpoints are
// clients"). This hook keeps the option in the queued job and hands the upgrader's role to yamux,
// as the modules are loaded. Only the laboratory's js nodes load it, to show what js does once
// that is mended; it changes nothing else.
//
// Use (Node 22): node --import ./tests/interop/lab/dial-role.mjs node.mjs ...
// A js-libp2p whose modules no longer have the expected shape stops the process at start-up.
import { register } from 'node:module'

register(new URL('./dial-role-hooks.mjs', import.meta.url))
