/*
 * Records each ioctl and answers it from a queue of scripted answers, or with a plain success once
 * the queue is empty. ioctl() first copies the record and, with bufferField(), any buffer of known
 * size, and only then writes the answer over them, so a recorded call shows what was sent. The
 * lock covers just the call list and the queue, which keeps them in step; the request and its
 * buffer are touched outside it.
 */
#include "scripted.hpp"

#include <cerrno>
#include <cstring>

#include "commands.hpp"
#include "tarvish.h"

namespace fake {

namespace {

// Bytes of the buffer the library itself owns for a command: its packing
// buffer, or the field update's private copy of the Pers block. 0: the
// caller's memory, of a size only the caller knows.
std::size_t libraryOwned(unsigned long cmd)
{
    switch (cmd) {
    case EPON_CMD_PERS: return TARVISH_PERS_BLOCK_SIZE;
    case EPON_CMD_BURST_CAP: return 16;
    case EPON_CMD_CTC_ALARM_STATE: return 300;
    case EPON_CMD_CTC_ALARM_THRESHOLD:
    case EPON_CMD_CTC_STATS: return 1000;
    default: return 0;
    }
}

} // namespace

bool bufferField(unsigned long cmd, const std::uint8_t *record, BufferField &field)
{
    const protocol::Command *command = protocol::command(cmd);
    if (!command)
        return false;
    const protocol::Buffer *buffer = protocol::layoutOf(*command, record).buffer;
    if (!buffer)
        return false;
    field = {buffer->addressAt, libraryOwned(cmd)};
    return true;
}

ScriptedDriver &ScriptedDriver::then(Answer answer)
{
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
    return *this;
}

int ScriptedDriver::ioctl(int fd, unsigned long cmd, void *request, preload::IoctlBelow)
{
    auto *bytes = static_cast<std::uint8_t *>(request);
    Call call;
    call.fd = fd;
    call.cmd = cmd;
    std::memcpy(call.record.data(), bytes, call.record.size());
#if UINTPTR_MAX > 0xFFFFFFFFu
    // With 64-bit pointers the request runs to 24 bytes, and the address is read from offset 16
    // rather than from the field inside the 14-byte record.
    std::memcpy(call.reserved.data(), bytes + 14, call.reserved.size());
    std::memcpy(&call.wideAddress, bytes + 16, sizeof call.wideAddress);
#endif

    BufferField field{};
    if (bufferField(cmd, bytes, field)) {
#if UINTPTR_MAX > 0xFFFFFFFFu
        call.address = reinterpret_cast<void *>(static_cast<std::uintptr_t>(call.wideAddress));
#else
        std::uint32_t address;
        std::memcpy(&address, bytes + field.at, sizeof address);
        call.address = reinterpret_cast<void *>(static_cast<std::uintptr_t>(address));
#endif
        if (call.address && field.owned) {
            auto *from = static_cast<const std::uint8_t *>(call.address);
            call.buffer.assign(from, from + field.owned);
        }
    }
    void *const address = call.address;
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        calls.push_back(std::move(call));
        if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
        }
    }
    // Written even when the ioctl then fails: the library must not trust them.
    bytes[0] = answer.result;
    // Applied in order after the result byte, so an entry at offset 0 would replace it.
    for (const auto &[at, value] : answer.record)
        std::memcpy(bytes + at, value.data(), value.size());
    if (!answer.buffer.empty() && address)
        std::memcpy(address, answer.buffer.data(), answer.buffer.size());
    // Set last, so that nothing above can disturb errno before the library reads it.
    if (answer.ret != 0)
        errno = answer.error;
    return answer.ret;
}

} // namespace fake
