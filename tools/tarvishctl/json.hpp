// The tool's JSON, written as text: it only ever writes documents, compact,
// in the order its facts come.
#ifndef TARVISHCTL_JSON_HPP
#define TARVISHCTL_JSON_HPP

#include <string>
#include <string_view>

namespace tarvishctl::json {

// TEXT as a JSON string, quoted and escaped. Text from the command line or a
// file name need not be UTF-8: a byte that is not part of a valid sequence
// becomes U+FFFD, so that the document stays valid.
void quote(std::string &out, std::string_view text);

} // namespace tarvishctl::json

#endif
