#include "agent/attachments/attachments.hpp"

#include "agent/attachments/attachments_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers attachments.hpp declares.
JSON_CODEC_BUILD(agent::model::AttachmentContent);
JSON_CODEC_BUILD(agent::model::AttachmentText);
