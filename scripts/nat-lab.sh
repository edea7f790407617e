#!/usr/bin/env bash
# A NAT laboratory on this machine, built from network namespaces, veth pairs and nftables.
#
#   "internet" 198.18.0.0/16 (a bridge in its own namespace, no route anywhere else)
#     relay   198.18.0.10      a relay server
#     pub     198.18.0.20      a publicly reachable node
#     r1      198.18.0.101     home router 1 (WAN side)
#     r2      198.18.0.102     home router 2 (WAN side)
#   home 1  198.19.1.0/24 behind r1 (198.19.1.1):  a  198.19.1.2
#   home 2  198.19.2.0/24 behind r2 (198.19.2.1):  b  198.19.2.2
#
# Each router masquerades what leaves through its WAN side, as a common home router does: the
# source port is kept when it is free (so one inside address and port map to one outside port
# whatever the destination), and only answers to connections started inside come back in. With
# --nat random the routers pick a random outside port for every connection instead (a NAT that
# hole punching cannot cross). IPv6 is off in every namespace; every address is from
# 198.18.0.0/15 and exists only inside namespaces this script creates. Nothing has a route off
# the laboratory, so nothing leaves the machine.
#
# Usage
#   nat-lab.sh up [--nat preserve|random]   create one, print its name (qlXXXXXX)
#   nat-lab.sh down LAB                     end the processes inside LAB (by PID) and remove it
#   nat-lab.sh exec LAB NODE CMD...         run CMD inside NODE (inet relay pub r1 r2 a b)
#   nat-lab.sh run [--nat MODE] -- CMD...   up, run CMD with the variables below, down on exit
#   nat-lab.sh conntrack LAB ROUTER         the router's NAT table entries (for debugging)
#
# `run` exports QOV_LAB (the name), QOV_LAB_NAT, QOV_LAB_NS_<NODE> (namespace names) and the
# addresses QOV_LAB_RELAY_IP, QOV_LAB_PUB_IP, QOV_LAB_R1_WAN, QOV_LAB_R2_WAN, QOV_LAB_A_IP,
# QOV_LAB_B_IP; `exec` is then also `ip netns exec "$QOV_LAB_NS_A" CMD...`. Namespaces are named
# <lab>-<node>; `down` removes every namespace of that name, so a lab left by a killed run can be
# removed by hand (`ip netns list` shows them).
set -eEuo pipefail

readonly NODES=(inet relay pub r1 r2 a b)
readonly RELAY_IP=198.18.0.10 PUB_IP=198.18.0.20 R1_WAN=198.18.0.101 R2_WAN=198.18.0.102
readonly R1_LAN=198.19.1.1 A_IP=198.19.1.2 R2_LAN=198.19.2.1 B_IP=198.19.2.2

die() { echo "nat-lab: $*" >&2; exit 1; }

ns() { echo "$1-$2"; }

in_ns() { local n=$1; shift; ip netns exec "$n" "$@"; }

# Every namespace starts with loopback up, IPv6 off and no forwarding.
make_ns() {
  local n=$1
  ip netns add "$n"
  ip -n "$n" link set lo up
  in_ns "$n" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

# A veth pair from namespace $1 (interface $2) to the internet bridge.
wire_to_inet() {
  local lab=$1 node=$2 ifname=$3 addr=$4 inet port
  inet=$(ns "$lab" inet)
  port="p-$node"
  ip -n "$(ns "$lab" "$node")" link add "$ifname" type veth peer name "$port" netns "$inet"
  ip -n "$inet" link set "$port" master br0 up
  ip -n "$(ns "$lab" "$node")" addr add "$addr/16" dev "$ifname"
  ip -n "$(ns "$lab" "$node")" link set "$ifname" up
}

make_router() {
  local lab=$1 r=$2 wan=$3 lan=$4 host=$5 host_ip=$6 mode=$7 rn hn masq
  rn=$(ns "$lab" "$r")
  hn=$(ns "$lab" "$host")
  wire_to_inet "$lab" "$r" wan "$wan"
  ip -n "$rn" link add lan type veth peer name eth0 netns "$hn"
  ip -n "$rn" addr add "$lan/24" dev lan
  ip -n "$rn" link set lan up
  ip -n "$hn" addr add "$host_ip/24" dev eth0
  ip -n "$hn" link set eth0 up
  ip -n "$hn" route add default via "$lan"
  in_ns "$rn" sysctl -qw net.ipv4.ip_forward=1
  masq="masquerade"
  [ "$mode" = random ] && masq="masquerade fully-random"
  in_ns "$rn" nft -f - <<EOF
table ip lab {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" $masq
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new drop
  }
}
EOF
}

lab_up() {
  local mode=$1 lab n
  [ "$(id -u)" -eq 0 ] || die "needs root (ip netns)"
  command -v nft >/dev/null || die "needs nft (nftables; scripts/install-deps.sh installs it)"
  lab="ql$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n' | cut -c1-6)"
  for n in "${NODES[@]}"; do
    if ip netns list | grep -q "^$(ns "$lab" "$n")\b"; then die "namespace $(ns "$lab" "$n") exists"; fi
  done
  # A failure half-way leaves nothing behind.
  trap 'lab_down '"$lab"' >/dev/null 2>&1' ERR
  for n in "${NODES[@]}"; do make_ns "$(ns "$lab" "$n")"; done
  ip -n "$(ns "$lab" inet)" link add br0 type bridge
  ip -n "$(ns "$lab" inet)" link set br0 up
  wire_to_inet "$lab" relay eth0 "$RELAY_IP"
  wire_to_inet "$lab" pub eth0 "$PUB_IP"
  make_router "$lab" r1 "$R1_WAN" "$R1_LAN" a "$A_IP" "$mode"
  make_router "$lab" r2 "$R2_WAN" "$R2_LAN" b "$B_IP" "$mode"
  trap - ERR
  echo "$lab"
}

lab_namespaces() {
  ip netns list | awk '{print $1}' | grep -E "^$1-[a-z0-9]+$" || true
}

lab_down() {
  local lab=$1 n pid pids round
  [[ "$lab" =~ ^ql[0-9a-f]{6}$ ]] || die "not a laboratory name: $lab"
  for round in 1 2 3; do
    pids=()
    for n in $(lab_namespaces "$lab"); do
      for pid in $(ip netns pids "$n" 2>/dev/null); do pids+=("$pid"); done
    done
    [ ${#pids[@]} -eq 0 ] && break
    if [ "$round" -lt 3 ]; then kill -TERM "${pids[@]}" 2>/dev/null || true; else kill -KILL "${pids[@]}" 2>/dev/null || true; fi
    for _ in $(seq 20); do
      local alive=0
      for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
      [ $alive -eq 0 ] && break
      sleep 0.1
    done
  done
  for n in $(lab_namespaces "$lab"); do ip netns del "$n"; done
}

lab_env() {
  local lab=$1 mode=$2 n
  export QOV_LAB="$lab" QOV_LAB_NAT="$mode"
  for n in "${NODES[@]}"; do export "QOV_LAB_NS_${n^^}=$(ns "$lab" "$n")"; done
  export QOV_LAB_RELAY_IP=$RELAY_IP QOV_LAB_PUB_IP=$PUB_IP QOV_LAB_R1_WAN=$R1_WAN
  export QOV_LAB_R2_WAN=$R2_WAN QOV_LAB_A_IP=$A_IP QOV_LAB_B_IP=$B_IP
}

parse_nat() {
  case "$1" in
    preserve|random) echo "$1" ;;
    *) die "--nat: want preserve or random, not $1" ;;
  esac
}

cmd=${1:-}
[ -n "$cmd" ] && shift
case "$cmd" in
  up)
    mode=preserve
    if [ "${1:-}" = --nat ]; then mode=$(parse_nat "${2:-}"); fi
    lab_up "$mode"
    ;;
  down)
    [ $# -eq 1 ] || die "usage: down LAB"
    lab_down "$1"
    ;;
  exec)
    [ $# -ge 3 ] || die "usage: exec LAB NODE CMD..."
    lab=$1 node=$2
    shift 2
    [[ " ${NODES[*]} " == *" $node "* ]] || die "no node $node (${NODES[*]})"
    exec ip netns exec "$(ns "$lab" "$node")" "$@"
    ;;
  conntrack)
    [ $# -eq 2 ] || die "usage: conntrack LAB ROUTER"
    # Reading the table needs conntrack(8), which is not installed by default.
    exec ip netns exec "$(ns "$1" "$2")" conntrack -L
    ;;
  run)
    mode=preserve
    if [ "${1:-}" = --nat ]; then mode=$(parse_nat "${2:-}"); shift 2; fi
    [ "${1:-}" = -- ] && shift
    [ $# -ge 1 ] || die "usage: run [--nat MODE] -- CMD..."
    lab=$(lab_up "$mode")
    trap 'lab_down '"$lab"'' EXIT
    trap 'exit 143' TERM
    trap 'exit 130' INT
    lab_env "$lab" "$mode"
    status=0
    "$@" || status=$?
    exit $status
    ;;
  *)
    sed -n '2,/^set -eEuo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    [ -z "$cmd" ] || exit 2
    ;;
esac
