/*
 * Returns the version text held in the TALVEXLABFW_VERSION macro, fixed at compile time.
 */
#include "common/version.hpp"

namespace talvexlabfw {

std::string_view version() {
    return TALVEXLABFW_VERSION;
}

} // namespace talvexlabfw
