#include "lib/context/csp.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "forge/settings.hpp"

namespace context {

CspDirectives configured_csp() {
  std::vector<std::string> img{"'self'", "asset:", "data:"};
  const forge::Settings forges;  // the hosts' default names: the policy is fixed when the pages are built
  for (const auto host : forges.direct_picture_hosts()) img.push_back("https://" + std::string(host));
  return {
      {"default-src", {"'self'", "app:", "asset:"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", std::move(img)},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost"}},
      {"frame-src", {"vantrel-render:"}},
      {"frame-ancestors", {"'none'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
  };
}

CspDirectives page_csp(CspDirectives configured, std::span<const std::string_view> global_hashes,
                       std::span<const std::string_view> page_hashes) {
  auto script = std::find_if(configured.begin(), configured.end(),
                             [](const CspDirective& d) { return d.name == "script-src"; });
  if (script == configured.end()) {
    configured.push_back({"script-src", {}});
    script = std::prev(configured.end());
  }
  auto& sources = script->sources;
  sources.reserve(sources.size() + global_hashes.size() + page_hashes.size());
  // Views of the configured sources and of the hashes, which outlive this call; `sources` itself
  // does not move while it is filled, thanks to the reserve above.
  std::unordered_set<std::string_view> present(sources.begin(), sources.end());
  auto add = [&](std::string_view hash) {
    if (present.insert(hash).second) sources.emplace_back(hash);
  };
  for (auto h : global_hashes) add(h);
  for (auto h : page_hashes) add(h);
  return configured;
}

std::string csp_text(const CspDirectives& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace context
