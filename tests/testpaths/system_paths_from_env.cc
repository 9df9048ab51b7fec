// Linked only into the test build's copy of pelnix-mapper: before main, the
// host defaults file and the default site directory are taken from
// PELNIX_TEST_HOST_CONFIG and PELNIX_TEST_LIBDIR, so that end-to-end tests
// never read the real /etc/pelnix/config or /usr/local/lib/pelnix. The
// product binary has no such switch: its paths are fixed.
#include <cstdlib>

#include "config/config.h"

namespace {

const bool g_pathsSet = [] {
  Config_SetSystemPaths(std::getenv("PELNIX_TEST_HOST_CONFIG"), std::getenv("PELNIX_TEST_LIBDIR"));
  return true;
}();

}  // namespace
