// The ONU in binary beside the text of its state file, so that a process
// that did not write the text needs not parse it: the JSON parser costs far
// more than an exchange may.
#ifndef TARVISH_SIM_SNAPSHOT_HPP
#define TARVISH_SIM_SNAPSHOT_HPP

#include <optional>
#include <string>
#include <string_view>

#include "onu.hpp"

namespace sim {

// `onu`, which `text` describes, together with `text`; empty when the ONU
// does not come back whole from the encoding.
std::string snapshot(const Onu &onu, std::string_view text);

// The ONU of a snapshot made for exactly `text` by a simulator of this
// layout; nothing when the bytes are anything else (another text, another
// byte order, cut short, damaged).
std::optional<Onu> fromSnapshot(std::string_view bytes, std::string_view text);

// The ONU alone, as a snapshot encodes it, and back: nothing when the bytes
// were not written whole by this encoding, or hold an ONU the handlers
// could not serve.
std::string encode(const Onu &onu);
std::optional<Onu> decode(std::string_view bytes);

} // namespace sim

#endif
