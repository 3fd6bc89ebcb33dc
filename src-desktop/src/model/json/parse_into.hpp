#pragma once

// The strict parse of codec.hpp into a generic value whose arrays, objects and strings all come
// from a given memory resource: a monotonic one makes a large answer that is read once and dropped
// cheap to build and to free. Apart from codec.hpp, which nearly every unit includes.

#include <expected>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "model/json/codec.hpp"

namespace json {

// As `parse`; duplicate keys: the last one wins.
std::expected<boost::json::value, Error> parse(std::string_view text, boost::json::storage_ptr storage);

}  // namespace json
