/*
 * Builds, from the tables in stream_codec.hpp, the JSON codecs that stream.hpp declares, plus the
 * text functions over them, and defines ThreadStreamItem's special members out of line.
 * Synchronized gets both a reader and a writer. Snapshot, Event, Live and the ThreadStreamItem
 * union get writers only.
 */
#include "agent/engine/contract/stream.hpp"

#include "agent/engine/contract/stream_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers stream.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::stream::Synchronized);
JSON_CODEC_BUILD_WRITER(agent::engine::contract::stream::Snapshot);
JSON_CODEC_BUILD_WRITER(agent::engine::contract::stream::Event);
JSON_CODEC_BUILD_WRITER(agent::engine::contract::stream::Live);
JSON_CODEC_BUILD_WRITER(agent::engine::contract::ThreadStreamItem);

namespace agent::engine::contract {

std::string to_json(const ThreadStreamItem& item) { return json::write(item); }
// Writes into out instead of returning a new string, so several items can be appended to one
// buffer.
void append_json(std::string& out, const ThreadStreamItem& item) { json::write_to(out, item); }

std::string to_json(const ThreadProjection& projection) { return json::write(projection); }
std::string to_json(const ProjectedTurnItem& item) { return json::write(item); }

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

ThreadStreamItem::ThreadStreamItem() = default;
ThreadStreamItem::ThreadStreamItem(const ThreadStreamItem&) = default;
ThreadStreamItem::ThreadStreamItem(ThreadStreamItem&&) noexcept = default;
ThreadStreamItem& ThreadStreamItem::operator=(const ThreadStreamItem&) = default;
ThreadStreamItem& ThreadStreamItem::operator=(ThreadStreamItem&&) noexcept = default;
ThreadStreamItem::~ThreadStreamItem() = default;

}  // namespace agent::engine::contract
