#pragma once

#include <memory>

#include "error.hpp"
#include "web/http/http_message.hpp"
#include "web/http/router.hpp"
#include "web/static/static_content.hpp"

namespace skerry::web {

// Registers one GET route (which also answers HEAD) per served file, under
// the content's base path. The routes share `content`, which must not change.
Status registerStaticRoutes(std::shared_ptr<const StaticContent> content, Router& router);

// The answer for a static route: `req.path` still carries the base path.
Response staticContentHandler(const StaticContent& content, const Request& req);

}  // namespace skerry::web
