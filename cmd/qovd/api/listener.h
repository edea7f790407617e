// The HTTP/1.1 side of the API server (Beast, in http_server.cpp): the listener, one task per
// connection, the bounds and the Host/Origin checks. Opaque here so that Beast stays in one
// translation unit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qov::api {

class APIServer;
class Listener;

// Opens the listener on host:port on the server's executor and serves until CloseListener. A
// listener that cannot open logs "⚠️ API server error: ..." and leaves the port at 0.
std::shared_ptr<Listener> StartListener(std::shared_ptr<APIServer> server, std::string host,
                                        int64_t port);
void CloseListener(Listener& l);

}  // namespace qov::api
