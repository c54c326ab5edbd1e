// EventCapture: the structured-log sink the MongoDB tests record with, so a
// test can assert which events a component emitted, on which logger and with
// which fields.
#pragma once

#include "support/recording_sink.hpp"

namespace tovane::testing {

// The entries written through a logger (see support/recording_sink.hpp).
using EventCapture = testing_support::RecordingSink;

}  // namespace tovane::testing
