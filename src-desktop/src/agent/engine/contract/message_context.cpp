#include "agent/engine/contract/message_context.hpp"

#include "agent/engine/contract/message_context_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers message_context.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::KnownContextRecord::Kind);
JSON_CODEC_BUILD(agent::engine::contract::AttachmentContextRecord);
JSON_CODEC_BUILD(agent::engine::contract::KnownContextRecord);
JSON_CODEC_BUILD(agent::engine::contract::MessageContext);

namespace agent::engine::contract {

namespace {

// The opaque form keeps a record only when it carries what every record must: a "version" that is
// the JSON integer 1 (not 1.0, not "1"), a non-empty "contextId" text and a "label" text.
bool complete_opaque(const boost::json::object& record) {
  const boost::json::value* version = record.if_contains("version");
  const bool version_one = version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                                                  (version->is_uint64() && version->get_uint64() == 1));
  const boost::json::value* context_id = record.if_contains("contextId");
  const boost::json::value* label = record.if_contains("label");
  return version_one && context_id != nullptr && context_id->is_string() && !context_id->get_string().empty() &&
         label != nullptr && label->is_string();
}

}  // namespace

std::string write(const MessageContext& context) { return json::write(context); }

std::string write(const ContextRecord& record) { return json::write(record); }

std::string write(const std::vector<ContextRecord>& records) { return json::write(records); }

boost::json::value to_value(const MessageContext& context) { return json::to_value(context); }

std::expected<MessageContext, json::Error> read_message_context(std::string_view text) {
  return json::read<MessageContext>(text);
}

std::expected<MessageContext, json::Error> read_message_context_value(const boost::json::value& value) {
  return json::read_value<MessageContext>(value);
}

std::expected<std::optional<MessageContext>, json::Error> read_context_argument(
    const boost::json::object& arguments) {
  const boost::json::value* context = arguments.if_contains("context");
  if (context == nullptr || context->is_null()) return std::optional<MessageContext>{};
  auto read = json::read_value<MessageContext>(*context);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<MessageContext>{std::move(*read)};
}

}  // namespace agent::engine::contract

void json::Codec<agent::engine::contract::ContextRecord>::write(json::Writer& w,
                                                                const agent::engine::contract::ContextRecord& record) {
  using agent::engine::contract::KnownContextRecord;
  if (const auto* known = std::get_if<KnownContextRecord>(&record.form)) {
    json::Codec<KnownContextRecord>::write(w, *known);
  } else {
    json::Codec<boost::json::object>::write(w, std::get<boost::json::object>(record.form));
  }
}

// Each record is first taken whole as a JSON value (a key given twice counts once, with its last
// value); its "kind" then decides whether it is read field by field or kept as it is.
bool json::Codec<agent::engine::contract::ContextRecord>::read(json::Reader& r,
                                                               agent::engine::contract::ContextRecord& record) {
  using namespace agent::engine::contract;
  r.peek();  // past the white space, so that errors point at the record
  const std::size_t start = r.offset();
  boost::json::value tree;
  if (!json::Codec<boost::json::value>::read(r, tree)) return false;

  const boost::json::object* object = tree.if_object();
  const boost::json::value* kind = object != nullptr ? object->if_contains("kind") : nullptr;
  if (kind == nullptr || !kind->is_string() || kind->get_string().empty()) {
    return r.fail_at(start, context_kind_missing);
  }
  const boost::json::string& word = kind->get_string();
  if (word == "image" || word == "file") {
    auto known = json::read_value<KnownContextRecord>(tree);
    if (!known) return r.fail_at(start, known.error().message);
    record.form = std::move(*known);
    return true;
  }
  if (!complete_opaque(*object)) return r.fail_at(start, context_record_incomplete);
  record.form = std::move(tree.get_object());
  return true;
}

// ---- Special members, built here only ----------------------------------------------------------

template class std::vector<agent::engine::contract::ContextRecord>;
