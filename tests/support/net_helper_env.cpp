// A test program is not beside the network helper as the agent is: point the
// HTTP client at this build's helper, unless the caller chose one.
#include <cstdlib>

namespace {

const bool net_helper_set = [] {
  ::setenv("PEMBERLUX_NET_HELPER", PEMBERLUX_NET_HELPER_BUILT, 0);
  return true;
}();

}  // namespace
