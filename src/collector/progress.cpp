// Placeholder until this section lands.
#include "collector/collector.hpp"

namespace skerry::collector {

asio::awaitable<Status> collector::fillProgress(model::serverData&) { co_return fail("not collected"); }

}  // namespace skerry::collector
