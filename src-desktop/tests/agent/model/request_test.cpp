/*
 * Checks the JSON form of requests put to the user. RequestBody is a variant tagged by a kind key,
 * and each alternative writes its fields in a fixed order with unset optionals left out. A table
 * of golden texts is sent through write, to_value, read_request_body and equality. A second table
 * feeds the reader odd inputs and expects exact messages: tag placement, nulls, the positional
 * array form and malformed values. The last tests cover lists of RequestOption and RequestBody
 * equality, where the variant, each field and the content of JSON values all count.
 */
#include "agent/model/request.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace agent::model {
namespace agent_model_request_test {
namespace {

using model_test::failure;

// The trailing flags are, in order, allowCustomAnswer, multiSelect and isSecret, as the golden
// text shows. Here the middle one is false and is left out. The second option has only a label, so
// it writes as {"label":"CI"}.
UserInputQuestion secret_question() {
  return UserInputQuestion{"token", "Token", "Which token?", {UserInputOption{"Personal", "Mine", "p"}, UserInputOption{"CI", {}, {}}},
                           true, false, true};
}

TEST(RequestBodyText, GoldenTextsReadBackEqual) {
  // Each pair holds a body and the exact text write must give for it. The context parsed as b then
  // a is written as a then b. The default FileChangeApproval and ToolUserInput still write their
  // empty arrays, and permissions is written even when null. The defaults of
  // CommandExecutionApproval and UnknownRequest reduce to the tag alone.
  const std::pair<RequestBody, std::string_view> cases[] = {
      {CommandExecutionApproval{"make test", "/repo", "Run the tests", boost::json::parse(R"({"b":[1],"a":null})")},
       R"({"kind":"command_execution_approval","command":"make test","cwd":"/repo","reason":"Run the tests",)"
       R"("context":{"a":null,"b":[1]}})"},
      {CommandExecutionApproval{}, R"({"kind":"command_execution_approval"})"},
      {FileChangeApproval{{FileChange{"src/a.cpp", FileChangeKind::rename, "src/b.cpp", "@@ -1 +1 @@"},
                           FileChange{"new.txt", FileChangeKind::add, {}, {}}},
                          "Refactor", "/repo"},
       R"({"kind":"file_change_approval","changes":[{"path":"src/a.cpp","kind":"rename","previousPath":"src/b.cpp",)"
       R"("diff":"@@ -1 +1 @@"},{"path":"new.txt","kind":"add"}],"reason":"Refactor","grantRoot":"/repo"})"},
      {FileChangeApproval{}, R"({"kind":"file_change_approval","changes":[]})"},
      {FileReadApproval{"/etc/hosts", {}}, R"({"kind":"file_read_approval","path":"/etc/hosts"})"},
      {PermissionApproval{nullptr, "network"}, R"({"kind":"permission_approval","permissions":null,"reason":"network"})"},
      {ToolUseApproval{"Bash", boost::json::parse(R"({"cmd":"ls"})"), {}},
       R"({"kind":"tool_use_approval","tool":"Bash","arguments":{"cmd":"ls"}})"},
      {McpElicitation{"github", "Sign in", boost::json::parse("{}"), "url", "https://example.com/login", "e-1"},
       R"({"kind":"mcp_elicitation","server":"github","message":"Sign in","schema":{},"mode":"url",)"
       R"("url":"https://example.com/login","elicitationId":"e-1"})"},
      {ToolUserInput{{secret_question(), UserInputQuestion{"q2", "H", "Q?", {}, false, true, false}}, true},
       R"({"kind":"tool_user_input","questions":[{"id":"token","header":"Token","question":"Which token?",)"
       R"("options":[{"label":"Personal","description":"Mine","value":"p"},{"label":"CI"}],"allowCustomAnswer":true,)"
       R"("isSecret":true},{"id":"q2","header":"H","question":"Q?","multiSelect":true}],"isBlocking":true})"},
      {ToolUserInput{}, R"({"kind":"tool_user_input","questions":[]})"},
      {UnknownRequest{}, R"({"kind":"unknown"})"},
      {UnknownRequest{"item/weird", boost::json::parse("[1,2]")}, R"({"kind":"unknown","providerType":"item/weird","data":[1,2]})"},
  };
  // Each case is checked four ways: the written text, the built value, the text read back, and
  // equality of the read body with the starting one.
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write(body), text);
    EXPECT_EQ(to_value(body), boost::json::parse(text));
    const auto back = read_request_body(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, body);
  }
}

// An empty error means the text must read and rewritten is its written form. Otherwise error is
// the exact message.
struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::string_view rewritten;
  std::string_view error;
};

TEST(RequestBodyText, ReaderCases) {
  // The tag may follow the fields, and keys of other variants are skipped. Null on an optional
  // field reads as absent, but a null permissions is kept because the field is required. In the
  // array form the fields follow the tag by position. The length in the message counts only those
  // fields: ["file_read_approval"] gives 0, and four elements give 3 against 2.
  const ReadCase cases[] = {
      {"tag after the fields", R"({"path":"/a","kind":"file_read_approval"})", R"({"kind":"file_read_approval","path":"/a"})", ""},
      {"fields of another variant are skipped", R"({"kind":"file_read_approval","path":"/a","command":"rm"})",
       R"({"kind":"file_read_approval","path":"/a"})", ""},
      {"null reason is absent", R"({"kind":"file_read_approval","path":"/a","reason":null})",
       R"({"kind":"file_read_approval","path":"/a"})", ""},
      {"null permissions are a value", R"({"kind":"permission_approval","permissions":null})",
       R"({"kind":"permission_approval","permissions":null})", ""},
      {"null context is absent", R"({"kind":"command_execution_approval","context":null})",
       R"({"kind":"command_execution_approval"})", ""},
      {"false blocking flag is left out", R"({"kind":"tool_user_input","questions":[],"isBlocking":false})",
       R"({"kind":"tool_user_input","questions":[]})", ""},
      {"option kind as a one-key object", R"({"kind":"file_change_approval","changes":[{"path":"p","kind":{"delete":null}}]})",
       R"({"kind":"file_change_approval","changes":[{"path":"p","kind":"delete"}]})", ""},
      {"array form with the optional tail left out", R"(["file_read_approval","/a"])",
       R"({"kind":"file_read_approval","path":"/a"})", ""},
      {"tag with another letter case", R"({"kind":"File_read_approval","path":"/a"})", "",
       "unknown variant `File_read_approval`, expected one of `command_execution_approval`, `file_change_approval`, "
       "`file_read_approval`, `permission_approval`, `tool_use_approval`, `mcp_elicitation`, `tool_user_input`, `unknown`"},
      {"no tag", R"({"path":"/a"})", "", "missing field `kind`"},
      {"tag twice", R"({"kind":"unknown","kind":"unknown"})", "", "duplicate field `kind`"},
      {"file read without path", R"({"kind":"file_read_approval"})", "", "missing field `path`"},
      {"elicitation without server or message names server", R"({"kind":"mcp_elicitation"})", "",
       "missing field `server`"},
      {"permissions missing", R"({"kind":"permission_approval","reason":"r"})", "", "missing field `permissions`"},
      {"blocking flag null", R"({"kind":"tool_user_input","questions":[],"isBlocking":null})", "",
       "invalid type: null, expected a boolean"},
      {"changes null", R"({"kind":"file_change_approval","changes":null})", "", "invalid type: null, expected a sequence"},
      {"path twice", R"({"kind":"file_read_approval","path":"/a","path":"/b"})", "", "duplicate field `path`"},
      {"unknown change kind", R"({"kind":"file_change_approval","changes":[{"path":"p","kind":"move"}]})", "",
       "unknown variant `move`, expected one of `add`, `modify`, `delete`, `rename`"},
      {"question without its text", R"({"kind":"tool_user_input","questions":[{"id":"q","header":"h"}]})", "",
       "missing field `question`"},
      {"offered answer without label",
       R"({"kind":"tool_user_input","questions":[{"id":"q","header":"h","question":"?","options":[{"value":"v"}]}]})", "",
       "missing field `label`"},
      {"a change that is no object", R"({"kind":"file_change_approval","changes":[1]})", "",
       "invalid type: integer `1`, expected struct FileChange"},
      {"array form missing the path", R"(["file_read_approval"])", "",
       "invalid length 0, expected struct variant RequestBody::FileReadApproval with 2 elements"},
      {"array form too long", R"(["file_read_approval","/a","why","more"])", "", "invalid length 3, expected 2 elements in sequence"},
      {"not an object", R"("unknown")", "", "invalid type: string \"unknown\", expected internally tagged enum RequestBody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_request_body(c.text);
    EXPECT_EQ(failure(read), c.error);
    // Only a successful read is rewritten, which shows what the reader dropped or normalized.
    if (read) {
      EXPECT_EQ(write(*read), c.rewritten);
    }
  }

  // A command argument is read with the same rules.
  const auto from_value = read_request_body_value(boost::json::parse(R"({"kind":"tool_use_approval","tool":"t"})"));
  ASSERT_TRUE(from_value.has_value());
  // Only the tool name is needed; arguments and the last field stay empty.
  EXPECT_EQ(*from_value, RequestBody(ToolUseApproval{"t", {}, {}}));
}

// An option always writes its id and label, but writes description and kind only when set. Kind
// values are snake_case, as reject_always shows.
TEST(RequestOptionText, KindLeftOutWhenAbsent) {
  const std::vector<RequestOption> options{
      RequestOption{"a", "Allow", {}, {}},
      RequestOption{"r", "Never", "Refuse from now on", RequestOptionKind::reject_always},
  };
  const std::string text = R"([{"id":"a","label":"Allow"},)"
                           R"({"id":"r","label":"Never","description":"Refuse from now on","kind":"reject_always"}])";
  EXPECT_EQ(write(options), text);
  const auto back = read_request_options(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, options);
  // A bare allow is not a kind; the message lists all four accepted spellings.
  EXPECT_EQ(failure(read_request_options(R"([{"id":"a","label":"A","kind":"allow"}])")),
            "unknown variant `allow`, expected one of `allow_once`, `allow_always`, `reject_once`, `reject_always`");
  // id is required even when label is present.
  EXPECT_EQ(failure(read_request_options(R"([{"label":"A"}])")), "missing field `id`");
}

TEST(RequestBodyEquality, VariantAndEveryFieldCount) {
  // Same fields, other variant.
  EXPECT_NE(RequestBody(CommandExecutionApproval{}), RequestBody(UnknownRequest{}));
  // JSON values compare as values: key order does not count.
  EXPECT_EQ(RequestBody(UnknownRequest{{}, boost::json::parse(R"({"a":1,"b":2})")}),
            RequestBody(UnknownRequest{{}, boost::json::parse(R"({"b":2,"a":1})")}));
  // A null value and no value differ.
  EXPECT_NE(RequestBody(UnknownRequest{{}, boost::json::value(nullptr)}), RequestBody(UnknownRequest{}));

  // Changing only the value of the last option makes the bodies differ, so equality reaches into
  // nested options.
  UserInputQuestion other_option = secret_question();
  other_option.options.back().value = "ci";
  EXPECT_NE(RequestBody(ToolUserInput{{other_option}, false}), RequestBody(ToolUserInput{{secret_question()}, false}));
  // The secret flag alone is enough to make two questions unequal.
  UserInputQuestion not_secret = secret_question();
  not_secret.is_secret = false;
  EXPECT_NE(not_secret, secret_question());
}

}  // namespace
}  // namespace agent_model_request_test
}  // namespace agent::model
