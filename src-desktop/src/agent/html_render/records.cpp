/*
 * Instantiates the JSON codecs that records.hpp declares from the tables in records_codec.hpp, and
 * writes a measured height by hand.
 */
#include "agent/html_render/records.hpp"

#include "agent/html_render/records_codec.hpp"
#include "model/json/codec.hpp"

JSON_CODEC_BUILD(agent::html_render::Appearance);
JSON_CODEC_BUILD_WRITER(agent::html_render::chrome::ConsoleMessage);
JSON_CODEC_BUILD_WRITER(agent::html_render::HtmlPreview);
JSON_CODEC_BUILD_WRITER(agent::html_render::HtmlRenderReference);

void json::Codec<agent::html_render::MeasuredHeight>::write(json::Writer& w,
                                                            const agent::html_render::MeasuredHeight& pair) {
  // Width comes first: 768 wide and 1200 high is written as [768,1200].
  w.begin_array();
  w.u64(pair.width);
  w.u64(pair.height);
  w.end_array();
}
