#!/usr/bin/env bash
# js-libp2p peers speak "/qov/mailbox/1.0" to our mail server daemon with their own code
# (mailbox_client.mjs): A stores two mails for B; A can neither fetch nor acknowledge B's
# mailbox; B fetches both and acknowledges them, after which its mailbox is empty.
#   bash tests/interop/mailbox.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 300 "$@"

BUILD=${1:?build dir}
QOVD="$BUILD/qovd"
[ -x "$QOVD" ] || die "no $QOVD"
_qov_ensure_node

dir="$QOV_INTEROP_TMP/mailserver"
mkdir -p "$dir"
cat >"$dir/config.yaml" <<EOF
data_dir: $dir/data
mail_server: true
mail_data_dir: $dir/mail
listen_port: 0
api_port: 0
EOF
proc_start m "$QOVD" -config "$dir/config.yaml"
line=$(proc_wait m "  Addr[0]: " 30) || die "the mail server did not start"
server=$(sed -E 's/^  Addr\[0\]: //' <<<"$line")

js() { "$QOV_JS_NODE" "$QOV_INTEROP_DIR/mailbox_client.mjs" "$@"; }
SEED_A=$(printf 'a1%.0s' {1..32})
SEED_B=$(printf 'b2%.0s' {1..32})
DID_A=$(jfield "$(js --key-seed "$SEED_A" --whoami)" .did)
DID_B=$(jfield "$(js --key-seed "$SEED_B" --whoami)" .did)
[[ "$DID_B" == did:key:z* && ${#DID_B} -eq 57 ]] || die "js made the DID $DID_B"

ask() {  # seed op args... -> the answer line
  local seed=$1 op=$2
  shift 2
  js --key-seed "$seed" --server "$server" --op "$op" "$@" || die "js $op failed: $*"
}
expect() {  # answer jq-condition what
  jq -e "$2" <<<"$1" >/dev/null || die "$3: $1"
}

r=$(ask "$SEED_A" store --receiver "$DID_B" --id js-1); expect "$r" '.status == "ok"' "A stores for B"
r=$(ask "$SEED_A" store --receiver "$DID_B" --id js-2); expect "$r" '.status == "ok"' "A stores again"
r=$(ask "$SEED_A" store --receiver "$DID_B" --id x --envelope-hex ffff)
expect "$r" '.status == "error" and .error == "invalid envelope"' "bytes that are no envelope"

r=$(ask "$SEED_A" fetch --receiver "$DID_B")
expect "$r" '.status == "error" and (.error | test("does not own")) and .count == 0' "A fetches B's mailbox"
r=$(ask "$SEED_A" ack --receiver "$DID_B" --ids js-1,js-2)
expect "$r" '.status == "error" and (.error | test("does not own"))' "A acknowledges B's mail"
r=$(ask "$SEED_A" fetch --receiver "$DID_A"); expect "$r" '.status == "empty"' "A's own mailbox"

r=$(ask "$SEED_B" fetch --receiver "$DID_B")
expect "$r" '.status == "ok" and .count == 2 and .messageIds == ["js-1","js-2"]' "B fetches"
r=$(ask "$SEED_B" ack --receiver "$DID_B" --ids js-1,js-2,never-stored)
expect "$r" '.status == "ok" and .count == 3' "B acknowledges"
r=$(ask "$SEED_B" fetch --receiver "$DID_B"); expect "$r" '.status == "empty"' "B's mailbox afterwards"

proc_stop m 0
echo "mailbox interop: ok"
