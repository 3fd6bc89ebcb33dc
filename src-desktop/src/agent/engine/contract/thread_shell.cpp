#include "agent/engine/contract/thread_shell.hpp"

#include "model/json/codec.hpp"

namespace agent::engine::contract {

std::string to_json(const ThreadShell& row) { return json::write(row); }

std::string to_json(std::span<const ThreadShell> rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    json::write_to(out, rows[i]);
  }
  out += ']';
  return out;
}

boost::json::value to_json_value(const ThreadShell& row) { return json::to_value(row); }

std::expected<ThreadShell, json::Error> read_thread_shell(std::string_view text) {
  return json::read<ThreadShell>(text);
}

}  // namespace agent::engine::contract
