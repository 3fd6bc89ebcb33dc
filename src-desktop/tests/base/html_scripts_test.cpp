// The script scan shared by the build-time generator and the remote page policy: which <script>
// elements a browser's parser finds, and the text it hashes for each.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/html_scripts.hpp"

namespace base_html_scripts_test {

namespace {

// One page and the inline script texts expected from it, in page order. The name becomes the test
// name through the lambda at the end of the instantiation, so each name must be unique and made of
// identifier characters.
struct Case {
  const char* name;
  std::string html;
  std::vector<std::string> scripts;
};

class InlineScripts : public testing::TestWithParam<Case> {};

TEST_P(InlineScripts, FindsTheTextOfEveryInlineScript) {
  EXPECT_EQ(base::inline_scripts(GetParam().html), GetParam().scripts);
}

// The scan follows a browser's tokenizer. Tag names ignore case. A src attribute in any case or
// quoting makes a script contribute nothing, even with content, but data-src and srcset do not. A
// '>' inside a quoted value does not close the tag. Comments (also closed by "--!>"), doctype,
// processing instructions and a bogus "</ " hide what they swallow, and title, style and textarea
// hold raw text. Inside a script only "</script" followed by space, '/' or '>' ends it, so
// "</scripts>" stays text. CR LF and lone CR become LF. Empty scripts are dropped, but "\n" is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Pages, InlineScripts,
    testing::Values(
        Case{"several_in_order", "<p>x</p><script>a()</script><div><script>b()</script></div>", {"a()", "b()"}},
        Case{"tag_and_end_tag_in_any_case", "<SCRIPT>a()</Script ><sCrIpT type=module>b()</SCRIPT>", {"a()", "b()"}},
        Case{"src_attribute_is_not_inline",
             "<script src=\"/x.js\"></script><script async SRC='y.js'>ignored()</script><script src=z.js>no()</script>",
             {}},
        Case{"attributes_named_like_src_do_not_count", "<script data-src=\"x\" srcset=y>a()</script>", {"a()"}},
        Case{"quoted_gt_does_not_end_the_tag", "<script data-x=\"a > b\" data-y='c>d'>a()</script>", {"a()"}},
        Case{"empty_scripts_are_skipped", "<script></script><script >\n</script>", {"\n"}},
        Case{"comments_hide_markup", "<!-- <script>hidden()</script> --><script>shown()</script>", {"shown()"}},
        Case{"comment_closed_by_bang", "<!-- x --!><script>a()</script>", {"a()"}},
        Case{"raw_text_elements_hide_markup",
             "<title><script>t()</script></title><style>/* <script>s()</script> */</style>"
             "<textarea><script>x()</script></textarea><script>a()</script>",
             {"a()"}},
        Case{"script_ends_at_first_end_tag_with_a_terminator",
             "<script>var s = \"</scripts>\"; f(\"</script \");</script>", {"var s = \"</scripts>\"; f(\""}},
        Case{"markup_inside_a_script_is_text", "<script>if (a < b && c > d) x(\"<p>\")</script>",
             {"if (a < b && c > d) x(\"<p>\")"}},
        Case{"line_breaks_are_normalised", "<script>a();\r\nb();\rc();\n</script>", {"a();\nb();\nc();\n"}},
        Case{"self_closing_syntax_does_not_end_a_script", "<script/>a()</script>", {"a()"}},
        Case{"unterminated_script_runs_to_the_end", "<script>a()", {"a()"}},
        Case{"doctype_and_bogus_comments", "<!DOCTYPE html><?xml x?></ <script>hidden()</script>",
             {}},
        Case{"lone_lt_is_text", "a < b <3 <script>a()</script>", {"a()"}},
        Case{"non_ascii_kept", "<script>t(\"h\xC3\xA9\")</script>", {"t(\"h\xC3\xA9\")"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Every element, as the remote policy lists it: page order, empty and repeated texts kept, and the
// text of a script loaded from a file left empty, since the browser neither runs nor hashes it.
struct ElementsCase {
  const char* name;
  std::string html;
  // Expected elements in page order, compared whole, including the external flag and the text.
  std::vector<base::ScriptElement> elements;
};

base::ScriptElement inline_script(std::string text) { return {.external = false, .text = std::move(text)}; }
// A script loaded through src always carries empty text, whatever it encloses.
base::ScriptElement loaded_script() { return {.external = true, .text = {}}; }

class ScriptElements : public testing::TestWithParam<ElementsCase> {};

TEST_P(ScriptElements, ListsEveryElementInPageOrder) {
  EXPECT_EQ(base::script_elements(GetParam().html), GetParam().elements);
}

// Unlike inline_scripts, this list keeps empty and repeated inline scripts, and it shows src
// scripts as external entries without text. Hidden markup still yields no element, and line breaks
// are normalised the same way, as "\r\nd()" becoming "\nd()" shows.
INSTANTIATE_TEST_SUITE_P(
    Pages, ScriptElements,
    testing::Values(
        ElementsCase{"inline_and_loaded_in_order",
                     "<script>a()</script><script src=\"/x.js\"></script><script>b()</script>",
                     {inline_script("a()"), loaded_script(), inline_script("b()")}},
        ElementsCase{"empty_and_repeated_kept", "<script></script><script>a()</script><script>a()</script>",
                     {inline_script(""), inline_script("a()"), inline_script("a()")}},
        ElementsCase{"text_of_a_loaded_script_is_not_its_hash_text", "<script src=x.js>fallback()</script>",
                     {loaded_script()}},
        ElementsCase{"upper_case_and_quoted_gt", "<SCRIPT>a()</SCRIPT><script data-x=\"1 > 0\">b()</script>",
                     {inline_script("a()"), inline_script("b()")}},
        ElementsCase{"hidden_markup_is_no_element",
                     "<!-- <script>c()</script> --><title><script>t()</script></title><script>\r\nd()</script>",
                     {inline_script("\nd()")}},
        ElementsCase{"no_script", "<p>text</p>", {}}),
    [](const testing::TestParamInfo<ElementsCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace base_html_scripts_test
