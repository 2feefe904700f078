/*
 * Builds the application handle, making a fresh Runtime and a NullEventSink for whatever the
 * options leave empty.
 */
#include "common/app_handle.hpp"

namespace zemti {

// stores_ is declared last, so it is built from the already moved data_dir_ and runtime_, never
// from the moved-from options.
AppHandle::AppHandle(AppOptions o)
    : data_dir_(std::move(o.data_dir)),
      runtime_(o.runtime ? std::move(o.runtime) : std::make_shared<Runtime>()),
      events_(o.events ? std::move(o.events) : std::make_shared<NullEventSink>()),
      stores_(data_dir_, runtime_.get()) {}

}  // namespace zemti
