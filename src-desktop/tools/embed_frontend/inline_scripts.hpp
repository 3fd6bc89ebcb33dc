#pragma once

// Finds the inline scripts of an HTML page: the text content of every <script> element without a
// src attribute, in document order, as the browser hashes it for the page's content-security
// policy. Kept free of anything but the standard library so that the build-time generator and the
// tests share it.

#include <string>
#include <string_view>
#include <vector>

namespace embed_frontend {

// The non-empty inline scripts of `html`, line breaks normalised as the browser's input stream
// normalises them (CR LF and lone CR become LF) before it hashes a script.
//
// What the scan understands: tag and attribute names in any case; attribute values quoted with " or
// ' (which may hold ">"), unquoted or absent; comments, which hide what they contain; the raw-text
// elements (style, title, textarea, xmp, iframe, noembed, noframes, noscript), whose content is not
// markup; a script ends at the first "</script" followed by white space, "/" or ">". The escaped
// states of script data ("<!--" followed by a nested "<script") are not followed: a script that
// relies on them is cut at its first "</script".
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace embed_frontend
