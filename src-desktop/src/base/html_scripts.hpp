#pragma once

// Finds the script elements of an HTML page as a browser's parser finds them, in document order,
// with the text a browser hashes for the page's content-security policy. Two users: the build-time
// generator of the desktop pages' policies (which compiles this file into itself) and the remote
// server's page policy. Kept free of anything but the standard library for the generator's sake.

#include <string>
#include <string_view>
#include <vector>

namespace base {

// One <script> element of a page.
struct ScriptElement {
  // The element has a src attribute: the browser loads the script from there and neither runs nor
  // hashes the element's own text, so `text` is left empty whatever the element holds.
  bool external = false;
  // The element's text, line breaks normalised as the browser's input stream normalises them (CR LF
  // and lone CR become LF) before it hashes a script; possibly empty.
  std::string text;
  bool operator==(const ScriptElement&) const = default;
};

// Every script element of `html` in document order, empty and repeated ones included.
//
// What the scan understands: tag and attribute names in any case; attribute values quoted with " or
// ' (which may hold ">"), unquoted or absent; comments, which hide what they contain; the raw-text
// elements (style, title, textarea, xmp, iframe, noembed, noframes, noscript), whose content is not
// markup; a script ends at the first "</script" followed by white space, "/" or ">". The escaped
// states of script data ("<!--" followed by a nested "<script") are not followed: a script that
// relies on them is cut at its first "</script". `html` is taken as it is: a caller whose page may
// hold invalid UTF-8 replaces it first, as the browser's decoder does.
std::vector<ScriptElement> script_elements(std::string_view html);

// The texts of the elements without a src attribute whose text is not empty: what a page's policy
// must list for its own scripts to run.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace base
