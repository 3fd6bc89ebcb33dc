#include "agent/engine/contract/turn_item.hpp"

#include "model/json/codec.hpp"

namespace agent::engine::contract {

void write_to(std::string& out, const TurnItem& item) { json::write_to(out, item); }

std::string write(const TurnItem& item) { return json::write(item); }

boost::json::value to_value(const TurnItem& item) { return json::to_value(item); }

std::expected<TurnItem, json::Error> read_turn_item(std::string_view text) { return json::read<TurnItem>(text); }

std::expected<TurnItem, json::Error> read_turn_item_value(const boost::json::value& value) {
  return json::read_value<TurnItem>(value);
}

}  // namespace agent::engine::contract

namespace contract = agent::engine::contract;

// The declared record's reader and writer, as the codec gives them to a record without a codec of
// its own.
void json::Codec<contract::TurnItem>::write(json::Writer& w, const contract::TurnItem& value) {
  w.begin_object();
  json::detail::write_fields(w, value);
  w.end_object();
}

bool json::Codec<contract::TurnItem>::read(json::Reader& r, contract::TurnItem& value) {
  return json::detail::read_record(r, json::detail::RecordTable<contract::TurnItem>::info, &value);
}

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

TurnItemBody::TurnItemBody() = default;
TurnItemBody::TurnItemBody(const TurnItemBody&) = default;
TurnItemBody::TurnItemBody(TurnItemBody&&) noexcept = default;
TurnItemBody& TurnItemBody::operator=(const TurnItemBody&) = default;
TurnItemBody& TurnItemBody::operator=(TurnItemBody&&) noexcept = default;
TurnItemBody::~TurnItemBody() = default;
bool TurnItemBody::operator==(const TurnItemBody&) const = default;

TurnItem::TurnItem() = default;
TurnItem::TurnItem(const TurnItem&) = default;
TurnItem::TurnItem(TurnItem&&) noexcept = default;
TurnItem& TurnItem::operator=(const TurnItem&) = default;
TurnItem& TurnItem::operator=(TurnItem&&) noexcept = default;
TurnItem::~TurnItem() = default;
bool TurnItem::operator==(const TurnItem&) const = default;

}  // namespace agent::engine::contract

template class std::vector<agent::engine::contract::TurnItem>;
