/*
 * Streams a ZeroModel as an HTTP body: cpp-httplib asks for data at increasing offsets, and each
 * call copies up to 1 MiB of the model into a buffer and writes it out.
 */
#pragma once
// Serving a ZeroModel from a cpp-httplib handler, a MiB at a time.
#include <httplib.h>

#include <algorithm>
#include <string>

#include "support/whisper_models.hpp"

namespace zemti::testing {

inline void serve_zero_model(const ZeroModel& model, httplib::Response& res) {
  res.set_content_provider(model.size(), "application/octet-stream",
                           [&model](size_t offset, size_t length, httplib::DataSink& sink) {
                             // One buffer per server thread, reused across calls; `model` is held
                             // by reference and must outlive the response.
                             static thread_local std::string block(1 << 20, '\0');
                             const std::size_t n = model.read(offset, block.data(), std::min(length, block.size()));
                             sink.write(block.data(), n);
                             // A read of 0 bytes returns false, which ends the transfer.
                             return n > 0;
                           });
}

}  // namespace zemti::testing
