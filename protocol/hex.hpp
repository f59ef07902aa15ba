// The hex encoder's names for the parts that still spell them protocol::
// (the trace, the simulator, the fuzz targets); it lives in text/.
#ifndef TARVISH_PROTOCOL_HEX_HPP
#define TARVISH_PROTOCOL_HEX_HPP

#include "../text/text.hpp"

namespace protocol {

using text::hex;
using text::hexDigits;
using text::hexSize;
using text::hexValue;

} // namespace protocol

#endif
