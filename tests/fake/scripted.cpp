#include "scripted.hpp"

#include <cerrno>
#include <cstring>

#include "tarvish.h"

namespace fake {

bool bufferField(unsigned long cmd, const std::uint8_t *record, BufferField &field)
{
    const std::uint8_t op = record[1];
    switch (cmd) {
    case EPON_CMD_PERS: field = {2, 100}; return true;
    // A single register write carries the value itself.
    case EPON_CMD_REGISTER: field = {7, 0}; return !(record[6] == 1 && op == EPON_OP_SET);
    case EPON_CMD_STATS: field = {5, 0}; return true;
    case EPON_CMD_LINK_QUEUE: field = {4, 0}; return true;
    case EPON_CMD_BURST_CAP: field = {4, 16}; return true;
    case EPON_CMD_KEY_DATA: field = {6, 0}; return true;
    case EPON_CMD_CTC_ALARM_STATE: field = {3, 300}; return true;
    case EPON_CMD_CTC_ALARM_THRESHOLD: field = {3, 1000}; return true;
    case EPON_CMD_CTC_STATS: field = {4, 1000}; return op == EPON_OP_GET;
    default: return false;
    }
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
    for (const auto &[at, value] : answer.record)
        std::memcpy(bytes + at, value.data(), value.size());
    if (!answer.buffer.empty() && address)
        std::memcpy(address, answer.buffer.data(), answer.buffer.size());
    if (answer.ret != 0)
        errno = answer.error;
    return answer.ret;
}

} // namespace fake
