#pragma once

// The page-rendering tools' calls as the thread's history keeps them: a whole page or a Base64 image
// in every stored call would make the history many times larger than the conversation itself, so
// the page is kept as its size and images lose their data.

#include <boost/json/value.hpp>

namespace agent::html_render {

// A copy of a call's arguments with an "html" page (a string member of an arguments object) replaced
// by its size, e.g. "2048 bytes"; any other arguments are copied unchanged.
boost::json::value compact_arguments(const boost::json::value& arguments);

// A copy of a call's result without image data.
boost::json::value compact_result(const boost::json::value& result);

// Removes the "data" member of every object whose "type" is "image", at any depth. The item keeps its
// other members (its "type" and "mimeType"), so the history still shows that an image was there.
void strip_image_data(boost::json::value& value);

}  // namespace agent::html_render
