// The node's agent card service and task service as the API's providers.
#pragma once

#include <memory>

#include "cmd/qovd/api/providers.h"

namespace qov::a2a {
class AgentCardService;
class A2ATaskService;
}  // namespace qov::a2a

namespace qov::api {

// The card provider, publishing included.
std::shared_ptr<A2AProvider> AdaptCardService(std::shared_ptr<a2a::AgentCardService> svc);
std::shared_ptr<A2ATaskProvider> AdaptTaskService(std::shared_ptr<a2a::A2ATaskService> svc);

}  // namespace qov::api
