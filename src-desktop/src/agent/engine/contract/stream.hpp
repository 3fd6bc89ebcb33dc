#pragma once

// What a subscriber of an open thread receives: a snapshot of the thread's projection (or the stored
// events after a given sequence), then "synchronized", then each committed event and each live
// update of a turn item. Items only leave the core, so they have writers only.
//
// A stream item is copied, moved and destroyed by functions defined once, in stream.cpp: a unit
// that copies one calls those functions instead of compiling them again.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// A value held on the heap, so that an item of any kind stays small. It copies what it points to; a
// moved-from Owned is empty and may only be assigned to or destroyed.
template <class T>
class Owned {
 public:
  Owned() : p_(std::make_unique<T>()) {}
  explicit Owned(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Owned(const Owned& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Owned(Owned&&) noexcept = default;
  Owned& operator=(const Owned& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Owned& operator=(Owned&&) noexcept = default;
  ~Owned() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

namespace stream {

// Everything the thread held when the subscription began has been delivered.
struct Synchronized {};

// The whole projection as of the event with `snapshot_sequence`. The engine's own subscription
// leaves the history cursor and the more-history flag absent.
struct Snapshot {
  std::uint64_t snapshot_sequence = 0;
  Owned<ThreadProjection> projection;
  std::optional<std::string> history_cursor;
  std::optional<bool> has_more_history;
};

// One committed event with the sequence it is stored under.
struct Event {
  std::uint64_t sequence = 0;
  Owned<DomainEvent> event;
};

// A turn item as the provider runtime changed it in the cached projection, before it is committed.
struct Live {
  Owned<TurnItem> item;
};

}  // namespace stream

struct ThreadStreamItem : std::variant<stream::Synchronized, stream::Snapshot, stream::Event, stream::Live> {
  using variant::variant;

  ThreadStreamItem();
  ThreadStreamItem(const ThreadStreamItem&);
  ThreadStreamItem(ThreadStreamItem&&) noexcept;
  ThreadStreamItem& operator=(const ThreadStreamItem&);
  ThreadStreamItem& operator=(ThreadStreamItem&&) noexcept;
  ~ThreadStreamItem();
};

// ---- JSON forms (instantiated once, in stream.cpp) -------------------------------------------------

// One item as one compact JSON text, "kind" first.
std::string to_json(const ThreadStreamItem& item);
// The same text appended to a buffer.
void append_json(std::string& out, const ThreadStreamItem& item);

}  // namespace agent::engine::contract

// Written as the value it holds. There is no reader: nothing reads stream items back.
template <class T>
struct json::Codec<agent::engine::contract::Owned<T>> {
  static void write(json::Writer& w, const agent::engine::contract::Owned<T>& v) { json::Codec<T>::write(w, *v); }
};

// Written out of line (the items are never read): the tables live in stream_codec.hpp, the
// writers are built once, in stream.cpp.
JSON_CODEC(agent::engine::contract::stream::Synchronized, unit_record, "Synchronized");
JSON_CODEC_WRITER(agent::engine::contract::stream::Snapshot, record, "Snapshot");
JSON_CODEC_WRITER(agent::engine::contract::stream::Event, record, "Event");
JSON_CODEC_WRITER(agent::engine::contract::stream::Live, record, "Live");
JSON_CODEC_WRITER(agent::engine::contract::ThreadStreamItem, internal_union, "ThreadStreamItem");

