#include "agent/model/notice.hpp"

#include "agent/model/notice_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers notice.hpp declares.
JSON_CODEC_BUILD(agent::model::NoticeLevel);
