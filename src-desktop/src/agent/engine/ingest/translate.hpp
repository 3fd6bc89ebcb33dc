#pragma once

// The translation of a live provider session's output: each adapter event becomes observations of the
// thread, live turn items and rows for child threads. Pure: the caller calls it under the thread's
// lock, only while the thread's active provider thread is the session's, and commits the result.

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/time.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::engine::ingest {

Ingested translate(const contract::ThreadProjection& projection, const Children& children, const Session& session,
                   const agent::model::AgentEvent& event, time::DateTimeUtc now, const Services& services = {});

}  // namespace agent::engine::ingest
