#pragma once

// Chat commands on a thread as a whole and on what it left behind: archiving and bringing back,
// the usage-limit recovery, opening the links agents hand out, reading the images and text files
// of a thread, the files a turn changed with one file's diff, and the thread's pull-request links.
//
// Every body takes the application state and plain values and answers its result or the one text
// the caller shows; the bodies that dispatch to the engine also take their caller, so that the
// desktop router (the window) and the remote routing (a remote browser) run the same code.
//
// The reads are confined: an attachment is read only when it lies directly in the thread's own
// attachments or artifacts folder, a diff only names plain paths inside the repository, and only
// "http://" and "https://" links reach the system opener.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/policy/caller.hpp"
#include "agent/engine/time.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"

namespace model {
struct FileDiff;
}

namespace agent::model {
struct AttachmentContent;
struct AttachmentText;
struct ThreadPullRequest;
struct TurnChanges;
}  // namespace agent::model

namespace agent::engine::contract {
struct LimitRecoveryUpdate;
}

namespace commands::chat {

using agent::engine::policy::Caller;

inline constexpr std::string_view only_web_links_text = "Only http and https links can be opened.";
inline constexpr std::string_view no_link_text = "This request has no link.";

// ---- Archive and usage-limit recovery ------------------------------------------------------------

// Archives a thread of the project (settling it; with a snapshot time only when the thread has not
// changed since, which the engine accepts from the application alone) or brings it back, then
// answers its row. Archiving also stops the thread's agent browser.
boost::asio::awaitable<std::expected<agent::engine::contract::ThreadShell, std::string>> set_agent_thread_archived(
    const Core& core, std::string project, std::string thread_id, bool archived,
    std::optional<agent::engine::time::DateTimeUtc> snapshot_at, Caller caller);

// Records what follows a run stopped at the agent's usage limit. The thread is not resolved: the
// engine judges an id it does not know.
boost::asio::awaitable<std::expected<void, std::string>> set_agent_limit_recovery(
    const Core& core, std::string thread_id, agent::engine::contract::LimitRecoveryUpdate recovery, Caller caller);

// ---- Agent links ---------------------------------------------------------------------------------

// The link of a pending request of a live thread, when it is an http or https address.
boost::asio::awaitable<std::expected<std::string, std::string>> agent_request_url(const Core& core,
                                                                                  std::string thread_id,
                                                                                  std::string request_id);

// The same link handed to the system opener.
boost::asio::awaitable<std::expected<void, std::string>> open_agent_request_url(const Core& core,
                                                                                std::string thread_id,
                                                                                std::string request_id);

// An address from the window (a link in an agent's message), trimmed of white space, handed to the
// system opener when it is an http or https address.
std::expected<void, std::string> open_agent_link(const Core& core, std::string_view address);

// ---- Attachment reads ----------------------------------------------------------------------------

// An image of the thread by attachment name or path: its media type and Base64 data.
boost::asio::awaitable<std::expected<agent::model::AttachmentContent, std::string>> read_agent_attachment(
    const Core& core, std::string thread_id, std::string path);

// The beginning of a text file saved with one of the thread's messages, by attachment name.
boost::asio::awaitable<std::expected<agent::model::AttachmentText, std::string>> read_agent_attachment_text(
    const Core& core, std::string thread_id, std::string id);

// ---- Turn changes and checkpoint diffs -----------------------------------------------------------

// The files that a turn of a live thread changed, between its before and after checkpoints.
boost::asio::awaitable<std::expected<agent::model::TurnChanges, std::string>> agent_turn_changes(
    const Core& core, std::string thread_id, std::string turn_id);

// The patch of one file between two checkpoint trees of a live thread.
boost::asio::awaitable<std::expected<::model::FileDiff, std::string>> agent_checkpoint_file_diff(
    const Core& core, std::string thread_id, std::string from, std::string to, std::string path,
    std::optional<std::string> original_path);

// ---- Pull-request links --------------------------------------------------------------------------

// Links the pull requests, in the order given, to a thread of the project and answers its row; an
// invalid element refuses them all before anything is linked.
boost::asio::awaitable<std::expected<agent::engine::contract::ThreadShell, std::string>>
add_agent_thread_pull_requests(const Core& core, std::string project, std::string thread_id,
                               std::vector<agent::model::ThreadPullRequest> pull_requests, Caller caller);

// Removes the first link with exactly this url and number (none: nothing changes) and answers the
// thread's row.
boost::asio::awaitable<std::expected<agent::engine::contract::ThreadShell, std::string>>
remove_agent_thread_pull_request(const Core& core, std::string project, std::string thread_id, std::string url,
                                 std::uint64_t number, Caller caller);

void register_chat_extras(Router& router);

}  // namespace commands::chat
