/*
 * Turns an identity's public data into a JSON object for export and a short line for display.
 */
#include "pkg/identity/export.h"

#include <fmt/format.h>

#include "pkg/util/gofmt.h"

namespace qov::identity {

OrderedJSON IdentityExport::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  j["did"] = DID;
  j["peerId"] = PeerID;
  if (!Name.empty()) j["name"] = Name;
  if (!Username.empty()) j["username"] = Username;
  if (!Capabilities.empty()) j["capabilities"] = Capabilities;
  j["publicKey"] = PublicKeyB64;
  return j;
}

std::string IdentityExport::String() const {
  const std::string& name = Name.empty() ? Username : Name;
  // The DID is cut to 20 bytes: "did:key:" takes 8, leaving 12 of the encoded key.
  return fmt::format("{} (@{}) [{}...]", name, Username, CutBytes(DID, 20));
}

}  // namespace qov::identity
