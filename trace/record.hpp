// The recording: every open, exchange and close of the device as JSON Lines
// that tarvish-replay answers a program from on another machine
// (docs/recording.md). It rides on the trace: the facts the trace gathers
// for a line, rendered with the bytes that travelled. Device side: libc
// alone, no heap, and called under the trace's lock, one line at a time.
#ifndef TARVISH_TRACE_RECORD_HPP
#define TARVISH_TRACE_RECORD_HPP

#include <initializer_list>
#include <string_view>

#include "exchange.hpp"

namespace trace::record {

using Say = void (*)(std::initializer_list<std::string_view>);

// Reads TARVISH_RECORD_FILE and TARVISH_RECORD_MAX_SIZE once; true when a
// recording is being made. `say` tells the recorder's own faults.
bool start(const profile::Profile *driver, Say say);
void exchange(const Facts &facts);
void device(const DeviceCall &call);

} // namespace trace::record

#endif
