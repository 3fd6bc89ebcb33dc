/*
 * Tests the turn_input helpers that turn contract-side data into what a provider receives.
 * model_selection flattens a run's options into a sorted map of strings. runtime_mode maps each
 * contract mode to the model mode of the same name. provider_input writes the message text,
 * rewrites context links that known records describe, and adds a saved-path line for each loaded
 * attachment that no record describes. request_target_fallback is pinned by its size and its
 * closing tag.
 */
#include <gtest/gtest.h>

#include "agent/engine/provider/turn_input.hpp"

namespace agent_engine_provider_turn_input_test {

namespace {

namespace provider = agent::engine::provider;
namespace contract = agent::engine::contract;

TEST(TurnInput, ModelSelectionOfARun) {
  contract::ModelSelection run{"codex-1", "gpt-5", {}};
  run.options = {{"speed", std::string("fast")}, {"effort", std::string("high")}, {"web", true},
                 {"effort", std::string("low")}, {"plan", false}};
  const agent::model::ModelSelection made = provider::model_selection(run);
  EXPECT_EQ(made.model, "gpt-5");
  // Ordered by id; the later "effort" wins; truth values as text.
  const std::map<std::string, std::string> expected{
      {"effort", "low"}, {"plan", "false"}, {"speed", "fast"}, {"web", "true"}};
  EXPECT_EQ(made.options, expected);
  // A default selection, with no model and no options, maps to a default model selection.
  EXPECT_EQ(provider::model_selection(contract::ModelSelection{}), agent::model::ModelSelection{});
}

TEST(TurnInput, FallbackNoteIsTheFixedText) {
  // Pinning the exact length and the ending makes any edit to the note's text fail here.
  EXPECT_EQ(provider::request_target_fallback.size(), 174u);
  EXPECT_TRUE(provider::request_target_fallback.ends_with("</vantrel_request_target>\n\n"));
}

TEST(TurnInput, RuntimeModesMapOneToOne) {
  using C = contract::RuntimeMode;
  using M = agent::model::RuntimeMode;
  // Each of the four contract modes maps to the model mode of the same name.
  EXPECT_EQ(provider::runtime_mode(C::approval_required), M::approval_required);
  EXPECT_EQ(provider::runtime_mode(C::auto_accept_edits), M::auto_accept_edits);
  EXPECT_EQ(provider::runtime_mode(C::auto_), M::auto_);
  EXPECT_EQ(provider::runtime_mode(C::full_access), M::full_access);
}

// An attachment that the message's context records already describe gets no line of its own;
// the others are named after the text.
TEST(TurnInput, ProviderInputNamesOnlyAttachmentsTheRecordsDoNotShow) {
  agent::attachments::TurnAttachments loaded;
  agent::model::Attachment notes;
  notes.kind = agent::model::Attachment::Kind::file;
  notes.stored_path = "/data/agent/attachments/t1/a1.txt";
  notes.display_name = "notes.txt";
  agent::model::Attachment shot;
  shot.kind = agent::model::Attachment::Kind::image;
  shot.stored_path = "/data/agent/attachments/t1/b2.png";
  shot.display_name = "shot.png";
  loaded.attachments = {notes, shot};

  // Without a message context, every attachment gets a line after the text, and lines are
  // separated by blank lines. The word "file" or "image" comes from the attachment's kind, and the
  // line carries the display name and the stored path.
  EXPECT_EQ(provider::provider_input("Look", nullptr, loaded),
            "Look\n\n[Attached file \"notes.txt\" is saved at: /data/agent/attachments/t1/a1.txt]\n\n"
            "[Attached image \"shot.png\" is saved at: /data/agent/attachments/t1/b2.png]");

  contract::KnownContextRecord known;
  known.kind = contract::KnownContextRecord::Kind::file;
  // This record describes the file saved as a1.txt, the same file the notes attachment stores.
  known.attachment = {1, "ctx-1", "notes", "a1.txt", "notes.txt", "text/plain", 42};
  const contract::MessageContext context{1, {contract::ContextRecord{known}}};
  // The link to ctx-1 is rewritten as "[File: n; ref=ctx-1]" using the link's own label, and the
  // stored path is added. notes.txt therefore gets no "[Attached file" line, while shot.png, which
  // no record describes, is still named at the end.
  const std::string out = provider::provider_input("Read [n](q7-context://v1/file/ctx-1)", &context, loaded);
  EXPECT_TRUE(out.starts_with("Read [File: n; ref=ctx-1]")) << out;
  EXPECT_NE(out.find("path: /data/agent/attachments/t1/a1.txt"), std::string::npos) << out;
  EXPECT_EQ(out.find("[Attached file"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("[Attached image \"shot.png\" is saved at: /data/agent/attachments/t1/b2.png]")) << out;

  // Empty text with no context and no attachments gives an empty string, without stray separators.
  EXPECT_EQ(provider::provider_input("", nullptr, {}), "");
}

}  // namespace

}  // namespace agent_engine_provider_turn_input_test
