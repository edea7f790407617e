# Helpers for tests that run in the NAT laboratory (scripts/nat-lab.sh), sourced after ../lib.sh.
#
#   lab_enter "$@"          call first: re-runs the calling script inside a fresh laboratory
#                           (nat-lab.sh run), which is removed again when the script ends
#   lab_js NAME NODE FLAGS...   start lab/node.mjs (with the public-ranges and dial-role hooks)
#                           inside laboratory node NODE (relay pub a b); waits for "ready" and
#                           sets JS_ID[NAME]. lab_js_start + lab_js_ready: the same in two steps,
#                           to start several nodes at once
#   lab_js_relay NAME       the relay on 198.18.0.10:4001; sets LAB_RELAY (its /p2p address)
#   lab_js_home NAME NODE [FLAGS...]   a js node in home NODE (a or b) that reserves on the relay,
#                           dials from port 4002 and announces its router's WAN address with it,
#                           hole-punches without the unilateral attempt; waits for the reservation
#                           (lab_js_home_start + lab_js_home_ready: in two steps)
#   lab_ms                  milliseconds since the epoch
#
# Ports: every node listens on 4001; js home nodes dial from 4002 (Node cannot dial from its
# listening port).

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB_ROOT=$(cd "$LAB_DIR/../../.." && pwd)
LAB_HOOKS=(--import "$LAB_DIR/public-ranges.mjs" --import "$LAB_DIR/dial-role.mjs")

lab_enter() {
  if [ -z "${QOV_LAB:-}" ]; then
    if ! ip netns list >/dev/null 2>&1 || [ "$(id -u)" -ne 0 ]; then
      echo "FAIL: the NAT laboratory needs root and network namespaces" >&2
      exit 1
    fi
    command -v nft >/dev/null || die "the NAT laboratory needs nft (scripts/install-deps.sh)"
    trap - EXIT TERM INT
    rm -rf "$QOV_INTEROP_TMP"
    exec "$LAB_ROOT/scripts/nat-lab.sh" run ${QOV_LAB_NAT_MODE:+--nat "$QOV_LAB_NAT_MODE"} -- bash "$0" "$@"
  fi
}

lab_ns() {
  local var="QOV_LAB_NS_${1^^}"
  [ -n "${!var:-}" ] || die "no laboratory node $1"
  echo "${!var}"
}

lab_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }

lab_js() {
  lab_js_start "$@"
  lab_js_ready "$1"
}

lab_js_start() {
  local name=$1 node=$2
  shift 2
  _qov_ensure_node
  proc_start "$name" ip netns exec "$(lab_ns "$node")" "$QOV_JS_NODE" "${LAB_HOOKS[@]}" "$LAB_DIR/node.mjs" "$@"
}

lab_js_ready() {
  local name=$1 ready
  ready=$(proc_wait "$name" '"event":"ready"' 30) || die "js node $name did not start"
  JS_ID[$name]=$(jfield "$ready" .peerId)
}

lab_js_relay() {
  local name=$1
  shift
  lab_js "$name" relay --relay-server --listen "/ip4/$QOV_LAB_RELAY_IP/tcp/4001" \
    --announce "/ip4/$QOV_LAB_RELAY_IP/tcp/4001" "$@"
  LAB_RELAY="/ip4/$QOV_LAB_RELAY_IP/tcp/4001/p2p/${JS_ID[$name]}"
}

lab_js_home() {
  lab_js_home_start "$@"
  lab_js_home_ready "$1"
}

lab_js_home_start() {
  local name=$1 node=$2 wan
  shift 2
  case "$node" in
    a) wan=$QOV_LAB_R1_WAN ;;
    b) wan=$QOV_LAB_R2_WAN ;;
    *) die "lab_js_home: $node is not a home node" ;;
  esac
  [ -n "${LAB_RELAY:-}" ] || die "lab_js_home: start the relay first"
  lab_js_start "$name" "$node" --listen /ip4/0.0.0.0/tcp/4001 --listen "$LAB_RELAY/p2p-circuit" \
    --dial-port 4002 --announce "/ip4/$wan/tcp/4002" --dcutr --no-unilateral "$@"
}

lab_js_home_ready() {
  local name=$1
  lab_js_ready "$name"
  js_poll "$name" '{"cmd":"addrs"}' '.addrs | any(test("/p2p-circuit"))' 20 >/dev/null ||
    die "$name made no reservation on the relay"
}
