// The display and export form of an identity.
#pragma once

#include <string>
#include <vector>

#include "pkg/util/plain_json.h"

namespace qov::identity {

struct IdentityExport {
  std::string DID;
  std::string PeerID;
  std::string Name;
  std::string Username;
  std::vector<std::string> Capabilities;
  std::string PublicKeyB64;

  // Keys "did", "peerId", "name", "username", "capabilities", "publicKey"; empty name,
  // username and capabilities are left out.
  OrderedJSON ToJSON() const;
  // "name (@username) [did:key:z6Mkabcdefgh...]"; the username stands in for an empty name.
  std::string String() const;
};

}  // namespace qov::identity
