/*
 * Builds the version text from the constants of the build, leaving out what is empty.
 */
#include "shell/version.hpp"

#include "build_info.inc"

namespace skerry::shell {

std::string versionText(std::string_view version, std::string_view commit,
                        std::string_view revision, std::string_view time) {
  std::string out;
  if (version.empty()) {
    out += "devel";
  } else {
    out.append("v").append(version);
  }
  out += " (";
  // A given commit is shown in full; otherwise the revision is cut to seven characters, and an
  // empty one leaves "()".
  out.append(commit.empty() ? revision.substr(0, 7) : commit);
  out += ')';
  if (!time.empty()) out.append(" ").append(time);
  return out;
}

std::string mkversion() {
  return versionText(SKERRY_BUILD_VERSION, SKERRY_BUILD_COMMIT, SKERRY_VCS_REVISION,
                     SKERRY_VCS_TIME);
}

}  // namespace skerry::shell
