/*
 * Gives the defaulted copy, move, destruction and equality members declared in output.hpp their
 * single out-of-line definitions; each works member by member, and the variant alternative by
 * alternative.
 */
#include "agent/adapter/output.hpp"

namespace agent::adapter {

bool IncomingRequest::operator==(const IncomingRequest&) const = default;

SessionOutput::SessionOutput() = default;
SessionOutput::SessionOutput(const SessionOutput&) = default;
SessionOutput::SessionOutput(SessionOutput&&) noexcept = default;
SessionOutput& SessionOutput::operator=(const SessionOutput&) = default;
SessionOutput& SessionOutput::operator=(SessionOutput&&) noexcept = default;
SessionOutput::~SessionOutput() = default;
bool SessionOutput::operator==(const SessionOutput&) const = default;

}  // namespace agent::adapter
