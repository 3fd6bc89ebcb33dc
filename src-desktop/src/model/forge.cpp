#include "model/forge.hpp"

#include "model/json/codec.hpp"

namespace model {

std::string to_json(const ForgeFileTree& value) { return json::write(value); }
boost::json::value to_json_value(const ForgeFileTree& value) { return json::to_value(value); }

}  // namespace model
