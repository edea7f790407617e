#!/usr/bin/env bash
# qovd in the NAT laboratory (scripts/nat-lab.sh): a js circuit relay v2 server and daemon P on
# the internet, daemon A behind home router 1 (a mail server), daemon B behind home router 2
# (A is its mail server). The relay and P are every daemon's bootstrap peers.
#
# Two laboratories, one after the other:
#   relayed  routers that randomise ports, so hole punching cannot succeed and everything between
#            A and B crosses the relay: reservations, B reaching A through the relay, a signed
#            envelope acknowledged, mail delivered to and pulled from A.
#   punched  port-keeping routers and the same relay: B reaches A through the relay and
#            the two upgrade to a direct connection (an established TCP connection between the
#            two routers' WAN addresses); prints the time from relayed to direct.
# Reachability: P must say public, A and B private.
#
# Every step prints "step NAME (PHASE): ok", "... FAIL (why)" or "... skipped (why)". The test
# fails when a step named in QOV_LAB_REQUIRE (default: all of them) fails; steps left out of it
# are still run and reported, with shorter waits.
#   bash tests/e2e/nat_lab.test.sh BUILD [relayed|punched]
# QOV_LAB_PUNCH_ONLY=1 runs only the punched laboratory (bench/nat_lab_runs.sh repeats that).
# QOV_LAB_RELAY_FLAGS: the js relay's limit flags (lab/node.mjs), js's defaults when unset.
set -euo pipefail
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/../interop/lib.sh"
source "$E2E_DIR/../interop/lab/lab.sh"
with_timeout 170 "$@"
BUILD=$(cd "${1:?build dir}" && pwd)
PHASE=${2:-}

ALL_STEPS=(start bootstrap reachability reservation relayed envelope mailbox direct)
DEFAULT_REQUIRE="${ALL_STEPS[*]}"
REQUIRE=${QOV_LAB_REQUIRE:-$DEFAULT_REQUIRE}
[ "$REQUIRE" = all ] && REQUIRE=${ALL_STEPS[*]}

if [ -z "$PHASE" ]; then
  # The two laboratories, each in a process of its own; the steps of both are counted.
  status=0
  if [ "${QOV_LAB_PUNCH_ONLY:-0}" != 1 ]; then
    QOV_LAB_NAT_MODE=random bash "$0" "$BUILD" relayed || status=1
  fi
  QOV_LAB_NAT_MODE=preserve bash "$0" "$BUILD" punched || status=1
  exit $status
fi
lab_enter "$BUILD" "$PHASE"

declare -A STEP=()
step() {
  local name=$1 result=$2
  STEP[$name]=$result
  echo "step $name ($PHASE): $result"
}
passed() { [ "${STEP[$1]:-}" = ok ]; }
# wait_for STEP: how long a step waits for its condition; steps not required wait less, so a run
# where our node lacks them stays short.
wait_for() { if [[ " $REQUIRE " == *" $1 "* ]]; then echo "${2:-30}"; else echo "${QOV_LAB_OPTIONAL_WAIT:-5}"; fi; }
fail_step() { step "$1" "FAIL ($2)"; }

finish() {
  local s bad=0
  for s in $REQUIRE; do
    case "${STEP[$s]:-}" in
      ""|ok) ;;
      *) bad=1 ;;
    esac
  done
  [ $bad -eq 0 ] || die "a required step failed in the $PHASE laboratory (required: $REQUIRE)"
  exit 0
}

# in_node NODE CMD...: CMD in laboratory node NODE.
in_node() {
  local node=$1
  shift
  ip netns exec "$(lab_ns "$node")" "$@"
}

# api NODE METHOD PATH [JSON]: the daemon's HTTP API, from inside its namespace.
api() {
  local node=$1 method=$2 path=$3 body=${4:-}
  if [ -n "$body" ]; then
    in_node "$node" curl -sS -m 30 -X "$method" -H 'Content-Type: application/json' \
      --data "$body" "http://127.0.0.1:4002$path"
  else
    in_node "$node" curl -sS -m 30 -X "$method" "http://127.0.0.1:4002$path"
  fi
}

declare -A PEER=() DID=() IP=([pub]=$QOV_LAB_PUB_IP [a]=$QOV_LAB_A_IP [b]=$QOV_LAB_B_IP)

# qovd_start NODE EXTRA-YAML: a daemon in NODE listening on 4001, its API on 127.0.0.1:4002.
qovd_start() {
  local node=$1 extra=$2 dir="$QOV_INTEROP_TMP/$1"
  mkdir -p "$dir"
  {
    printf 'data_dir: %s/data\nmail_data_dir: %s/mail\n' "$dir" "$dir"
    printf 'listen_port: 4001\napi_port: 4002\napi_host: "127.0.0.1"\n'
    printf '%s\n' "$extra"
  } >"$dir/config.yaml"
  proc_start "qovd_$node" ip netns exec "$(lab_ns "$node")" "$BUILD/qovd" -config "$dir/config.yaml"
}

qovd_ready() {
  local node=$1 line
  proc_wait "qovd_$node" "QOV Node Ready" 60 >/dev/null || return 1
  line=$(grep -m1 -F "  PeerID: " "$QOV_INTEROP_TMP/qovd_$node.out") || return 1
  PEER[$node]=${line##* }
  line=$(grep -m1 -F "  DID: " "$QOV_INTEROP_TMP/qovd_$node.out") || return 1
  DID[$node]=${line##* }
}

addr_of() { echo "/ip4/${IP[$1]}/tcp/4001/p2p/${PEER[$1]}"; }

# wait_until SECS CMD...: CMD every 0.2 s (WAIT_STEP) until it succeeds; status 1 at the deadline.
wait_until() {
  local secs=$1 deadline
  shift
  deadline=$(( ${EPOCHREALTIME/./} + secs * 1000000 ))
  until "$@" >/dev/null 2>&1; do
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep "${WAIT_STEP:-0.2}"
  done
}

peers_include() { api "$1" GET /api/v1/peers | jq -e --arg p "$2" '.peers | index($p) != null'; }
reserved() { js_call relay '{"cmd":"reservations"}' 5 | jq -e --arg p "$1" '.peers | index($p) != null'; }
logged() { grep -qF -- "$2" "$QOV_INTEROP_TMP/qovd_$1.err"; }
# An established TCP connection from node $1 to router WAN address $2.
tcp_to() { in_node "$1" ss -Htn state established "dst $2" | grep -q .; }

# ---- the laboratory's nodes -------------------------------------------------------------------

# Both laboratories' relays keep js's default limits (128 KiB, 2 minutes), as a relay on the
# network would, unless QOV_LAB_RELAY_FLAGS says otherwise ("--relay-data-limit 0
# --relay-duration-limit 0": none). Under limits the punch must leave the relayed connection
# alone while other protocols look for a direct one.
relay_flags=${QOV_LAB_RELAY_FLAGS:-}
# shellcheck disable=SC2086
lab_js_relay relay --autonat $relay_flags
BOOT="bootstrap_peers:\n  - $LAB_RELAY"
qovd_start pub "$(printf "$BOOT")"
if ! qovd_ready pub; then
  fail_step start "P did not start"
  finish
fi
BOOT="$BOOT\n  - $(addr_of pub)"
qovd_start a "$(printf "$BOOT\nmail_server: true")"
qovd_ready a || { fail_step start "A did not start"; finish; }
qovd_start b "$(printf "$BOOT\nmail_server_peers:\n  - ${PEER[a]}")"
qovd_ready b || { fail_step start "B did not start"; finish; }
step start ok

# Every daemon reaches the relay and P (A and B from behind their routers).
ok=1
for n in a b; do
  wait_until "$(wait_for bootstrap 20)" peers_include "$n" "${PEER[pub]}" || { ok=0; fail_step bootstrap "$n is not connected to P"; }
done
if [ $ok = 1 ]; then
  conns=$(js_call relay '{"cmd":"connections"}')
  for n in a b; do
    jq -e --arg p "${PEER[$n]}" 'any(.connections[]; .peer == $p)' <<<"$conns" >/dev/null ||
      { ok=0; fail_step bootstrap "$n is not connected to the relay"; }
  done
fi
[ $ok = 1 ] && step bootstrap ok

# AutoNAT (in the punched laboratory; the NAT's port policy does not change it): P public, the
# home nodes private, as each daemon logs it. The relay serves AutoNAT too, so that every daemon
# has three servers besides itself.
if [ "$PHASE" = punched ]; then
  ok=1
  for n in pub a b; do
    want=private
    [ "$n" = pub ] && want=public
    wait_until "$(wait_for reachability)" logged "$n" "Reachability: $want" || { ok=0; fail_step reachability "$n did not log \"Reachability: $want\""; break; }
  done
  [ $ok = 1 ] && step reachability ok
fi

# Auto-relay: A and B hold reservations on the relay.
ok=1
for n in a b; do
  wait_until "$(wait_for reservation)" reserved "${PEER[$n]}" || { ok=0; fail_step reservation "$n holds no reservation on the relay"; break; }
done
[ $ok = 1 ] && step reservation ok

# B reaches A through the relay.
t_relayed=""
if passed reservation; then
  r=$(api b POST /api/v1/connect "{\"address\":\"$LAB_RELAY/p2p-circuit/p2p/${PEER[a]}\"}") || r="curl failed"
  if [ "$(jq -r .status <<<"$r" 2>/dev/null)" = connected ]; then
    t_relayed=$(lab_ms)
    step relayed ok
  else
    fail_step relayed "connect through the relay: $r"
  fi
else
  step relayed "skipped (no reservation)"
fi

if [ "$PHASE" = relayed ]; then
  # Nothing direct can exist between the home networks behind these routers.
  if tcp_to b "$QOV_LAB_R1_WAN" || tcp_to a "$QOV_LAB_R2_WAN"; then
    die "a direct connection between the home networks crossed port-randomising routers"
  fi
  if passed relayed; then
    r=$(api b POST /api/v1/message/send "{\"peer_id\":\"${PEER[a]}\",\"text\":\"over the relay\"}") || r="curl failed"
    if [ "$(jq -r .status <<<"$r" 2>/dev/null)" != sent ]; then
      fail_step envelope "send: $r"
    elif ! wait_until "$(wait_for envelope 10)" logged a "📩 Received message from: ${DID[b]:0:30}"; then
      fail_step envelope "A did not log the envelope"
    else
      step envelope ok
    fi
    r=$(api b POST /api/v1/mailbox/deliver "{\"receiver_did\":\"${DID[b]}\",\"text\":\"a letter\"}") || r="curl failed"
    if [ "$(jq -r .status <<<"$r" 2>/dev/null)" != delivered ]; then
      fail_step mailbox "deliver to A: $r"
    else
      p=$(api b POST /api/v1/mailbox/pull) || p="curl failed"
      if ! jq -e '.status == "ok" or .status == "empty"' <<<"$p" >/dev/null 2>&1; then
        fail_step mailbox "pull from A: $p"
      elif ! wait_until "$(wait_for mailbox 15)" logged b "📬 Received 1 offline messages"; then
        fail_step mailbox "B did not take its mail from A"
      else
        step mailbox ok
      fi
    fi
  else
    step envelope "skipped (not relayed)"
    step mailbox "skipped (not relayed)"
  fi
  finish
fi

# Punched: the relayed connection turns into a direct one.
if passed relayed; then
  if WAIT_STEP=0.02 wait_until "$(wait_for direct 10)" tcp_to b "$QOV_LAB_R1_WAN" && wait_until 2 tcp_to a "$QOV_LAB_R2_WAN"; then
    t_direct=$(lab_ms)
    step direct ok
    echo "nat-lab qovd: direct $((t_direct - t_relayed)) ms after the relayed connection"
    r=$(api b POST /api/v1/message/send "{\"peer_id\":\"${PEER[a]}\",\"text\":\"direct\"}") || r="curl failed"
    [ "$(jq -r .status <<<"$r" 2>/dev/null)" = sent ] || fail_step direct "no envelope over the direct connection: $r"
  else
    fail_step direct "no direct connection within $(wait_for direct 10) s"
  fi
else
  step direct "skipped (not relayed)"
fi
finish
