// A driver that records every exchange and answers from a script.
#ifndef FAKE_SCRIPTED_HPP
#define FAKE_SCRIPTED_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "counting.hpp"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

// One ioctl as the driver received it.
struct Call {
    int fd = -1;
    unsigned long cmd = 0;
    std::array<std::uint8_t, 14> record{};   // as sent
    std::array<std::uint8_t, 2> reserved{};  // wide hosts: bytes 14..15
    std::uint64_t wideAddress = 0;           // wide hosts: bytes 16..23
    void *address = nullptr;                 // the buffer address the command carries
    Bytes buffer;                            // a library-owned buffer as it arrived
};

// What the driver does with one ioctl: the bytes it writes, then how the
// ioctl returns. The default accepts and writes nothing.
struct Answer {
    int ret = 0;     // -1 fails the ioctl with `error`
    int error = 0;
    std::uint8_t result = 0;
    std::vector<std::pair<std::size_t, Bytes>> record;  // record bytes written, by offset
    Bytes buffer;    // written at the start of the buffer the command addresses
};

// Opens counted, and failed on demand, as fake::Counting does.
class ScriptedDriver : public Counting {
public:
    // Queue the answer to the next unanswered ioctl.
    ScriptedDriver &then(Answer answer);
    int ioctl(int fd, unsigned long cmd, void *request, preload::IoctlBelow below) override;

    std::vector<Call> calls;

private:
    // Guards the call list and the script only: concurrent exchanges still
    // reach the driver at once, as they reach a real one.
    std::mutex mutex_;
    std::deque<Answer> script_;
};

// Where a command's record carries a buffer address, and how many bytes of
// it the library itself owns (0: the caller's memory, of unknown size).
struct BufferField {
    std::size_t at;
    std::size_t owned;
};
bool bufferField(unsigned long cmd, const std::uint8_t *record, BufferField &field);

} // namespace fake

#endif
