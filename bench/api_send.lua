-- wrk script: POST /api/v1/message/send to the peer named by QOV_BENCH_PEER.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"peer_id":"' .. os.getenv("QOV_BENCH_PEER") .. '","text":"bench"}'
