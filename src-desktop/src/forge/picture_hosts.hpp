#pragma once

// The hosts whose pictures the front end loads directly, by role: the public GitHub and GitLab web
// hosts, the avatar service's web and secure hosts, and GitHub's avatar-content host. A picture
// anywhere else reaches the front end only as an inline `data:` address, made from a private copy
// on disk. The served pages' content-security policy names these same hosts as picture sources.

#include <array>
#include <string>
#include <string_view>

namespace forge {

struct PictureHosts {
  std::string github_web = "github.com";
  std::string gitlab_web = "gitlab.com";
  std::string avatar_service_web = "www.gravatar.com";
  std::string avatar_service_secure = "secure.gravatar.com";
  std::string github_avatars = "avatars.githubusercontent.com";

  std::array<std::string_view, 5> all() const {
    return {github_web, gitlab_web, avatar_service_web, avatar_service_secure, github_avatars};
  }
  bool is_avatar_service(std::string_view host) const {
    return host == avatar_service_web || host == avatar_service_secure;
  }
};

}  // namespace forge
