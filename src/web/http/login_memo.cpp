/*
 * Wipes the remembered header's bytes before clearing, since clear() alone leaves them in memory.
 */
#include "web/http/login_memo.hpp"

#include <sodium.h>

namespace skerry::web {

void LoginMemo::forget() {
  sodium_memzero(authorization.data(), authorization.size());
  authorization.clear();
}

}  // namespace skerry::web
