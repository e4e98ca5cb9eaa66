/*
 * Journals a refusal as one line naming the unit, the request made printable, and the reason.
 */
#include "sim/device_model.h"

#include "sim/sim_text.h"

namespace sim {

void SimContext::Refuse(const std::string& unit, std::string_view request,
                        const std::string& reason) {
  refused.push_back(
      Format("%s: \"%s\" refused: %s", unit.c_str(), Printable(request).c_str(), reason.c_str()));
}

}  // namespace sim
