/*
 * Checks that `acp` turns a session answer's "models" object into model descriptors, one table row
 * per shape of answer, with SCOPED_TRACE naming the failing row. The rows fix the rules: entries
 * keep the answer's order and need a text modelId, a missing or non-text name falls back to the
 * id, and only the entry equal to a text currentModelId is the default. A wrong shape anywhere
 * above the entries yields an empty list rather than an error.
 */
#include "agent/catalog/acp.hpp"

#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace agent::catalog {
namespace agent_catalog_acp_test {
namespace {

using model::ModelDescriptor;

TEST(AcpCatalog, ReadsTheSessionAnswer) {
  struct Case {
    std::string_view name;
    std::string_view answer;
    // Written positionally as id, name, is_default, then a second flag and an option list, which
    // every row here leaves false and empty.
    std::vector<ModelDescriptor> models;
  };
  const Case cases[] = {
      {"named models, the current one is the default",
       R"({"sessionId":"s","models":{"currentModelId":"b","availableModels":[
           {"modelId":"a","name":"Alpha"},{"modelId":"b","name":"Beta","description":"d"}]}})",
       {{"a", "Alpha", false, false, {}}, {"b", "Beta", true, false, {}}}},
      {"a missing or non-text name falls back to the id; the answer's order is kept",
       R"({"models":{"currentModelId":"z","availableModels":[{"modelId":"z"},{"modelId":"a","name":7}]}})",
       {{"z", "z", true, false, {}}, {"a", "a", false, false, {}}}},
      {"entries without a text modelId are dropped",
       R"({"models":{"availableModels":[{"modelId":1},"m",{"name":"n"},null,{"modelId":"ok"}]}})",
       {{"ok", "ok", false, false, {}}}},
      {"no currentModelId: no default", R"({"models":{"availableModels":[{"modelId":"a"}]}})",
       {{"a", "a", false, false, {}}}},
      {"a non-text currentModelId matches nothing",
       R"({"models":{"currentModelId":["a"],"availableModels":[{"modelId":"a"}]}})", {{"a", "a", false, false, {}}}},
      {"availableModels not an array", R"({"models":{"availableModels":{"modelId":"a"}}})", {}},
      {"models not an object", R"({"models":[{"modelId":"a"}]})", {}},
      {"no models", R"({"sessionId":"s"})", {}},
      {"not an object", R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole vector is compared, so order, names and both flags must all match for a row to
    // pass.
    EXPECT_EQ(acp(boost::json::parse(c.answer)), c.models);
  }
}

}  // namespace
}  // namespace agent_catalog_acp_test
}  // namespace agent::catalog
