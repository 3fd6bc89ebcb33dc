/*
 * Builds the JSON readers and writers for the context transfer and hand-off records once, from the
 * tables in context_codec.hpp. Whole-record write and read functions wrap json::write and
 * json::read. The special members of ContextTransfer and ContextHandoff are defaulted out of line
 * here, and vectors of both are instantiated here, so other units use these single definitions.
 */
#include "agent/engine/contract/context.hpp"

#include "agent/engine/contract/context_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers context.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::ContextTransferType);
JSON_CODEC_BUILD(agent::engine::contract::ContextTransferStatus);
JSON_CODEC_BUILD(agent::engine::contract::ContextSourcePoint);
JSON_CODEC_BUILD(agent::engine::contract::PortableContext);
JSON_CODEC_BUILD(agent::engine::contract::DeltaContext);
JSON_CODEC_BUILD(agent::engine::contract::ContextTransferResolution);
JSON_CODEC_BUILD(agent::engine::contract::ContextTransfer);
JSON_CODEC_BUILD(agent::engine::contract::HandoffStrategy);
JSON_CODEC_BUILD(agent::engine::contract::HandoffStatus);
JSON_CODEC_BUILD(agent::engine::contract::HandoffDeliveryStatus);
JSON_CODEC_BUILD(agent::engine::contract::CoveredRunOrdinals);
JSON_CODEC_BUILD(agent::engine::contract::HandoffHistory);
JSON_CODEC_BUILD(agent::engine::contract::HandoffDelivery);
JSON_CODEC_BUILD(agent::engine::contract::ContextHandoff);

namespace agent::engine::contract {

std::string write(const ContextTransfer& transfer) { return json::write(transfer); }

// A failed read comes back as the json::Error side of the result, so callers check it before
// touching the record.
std::expected<ContextTransfer, json::Error> read_context_transfer(std::string_view text) {
  return json::read<ContextTransfer>(text);
}

std::string write(const ContextHandoff& handoff) { return json::write(handoff); }

std::expected<ContextHandoff, json::Error> read_context_handoff(std::string_view text) {
  return json::read<ContextHandoff>(text);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

// Defaulted here rather than in the header, so the member-wise copy, move, destruction and
// comparison of the optional, vector and variant fields compile in this unit only.
ContextTransfer::ContextTransfer() = default;
ContextTransfer::ContextTransfer(const ContextTransfer&) = default;
ContextTransfer::ContextTransfer(ContextTransfer&&) noexcept = default;
ContextTransfer& ContextTransfer::operator=(const ContextTransfer&) = default;
ContextTransfer& ContextTransfer::operator=(ContextTransfer&&) noexcept = default;
ContextTransfer::~ContextTransfer() = default;
// Compares every field member-wise, created_at and updated_at included, so records that differ
// only in timestamps are unequal.
bool ContextTransfer::operator==(const ContextTransfer&) const = default;

ContextHandoff::ContextHandoff() = default;
ContextHandoff::ContextHandoff(const ContextHandoff&) = default;
ContextHandoff::ContextHandoff(ContextHandoff&&) noexcept = default;
ContextHandoff& ContextHandoff::operator=(const ContextHandoff&) = default;
ContextHandoff& ContextHandoff::operator=(ContextHandoff&&) noexcept = default;
ContextHandoff::~ContextHandoff() = default;
bool ContextHandoff::operator==(const ContextHandoff&) const = default;

}  // namespace agent::engine::contract

// Explicit instantiations matching the extern template declarations in context.hpp, the single
// definition other units link against.
template class std::vector<agent::engine::contract::ContextTransfer>;
template class std::vector<agent::engine::contract::ContextHandoff>;
