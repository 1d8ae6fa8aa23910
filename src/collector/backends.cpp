// Placeholder until these sections land.
#include "collector/collector.hpp"

namespace skerry::collector {

asio::awaitable<Status> collector::fillIdlingInTxBEInfo(model::serverData&) {
  co_return fail("not collected");
}
asio::awaitable<Status> collector::fillBlockedBEInfo(model::serverData&) {
  co_return fail("not collected");
}

}  // namespace skerry::collector
