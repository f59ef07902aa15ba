// libtarvish: the exported operations, in the order of the public header.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "exchange.hpp"
#include "record.hpp"
#include "tarvish.h"

using namespace tarvish;

namespace {

constexpr std::uint32_t highestLevel = TARVISH_LOG_LEVEL_MAX - 1;
constinit std::atomic<std::uint32_t> logLevel{0};

} // namespace

/* Log level and diagnostics */

TARVISH_EXPORT std::uint32_t tarvish_getLogLevel(void)
{
    return logLevel.load(std::memory_order_relaxed);
}

TARVISH_EXPORT int tarvish_setLogLevel(std::uint32_t level)
{
    if (level <= highestLevel) {
        logLevel.store(level, std::memory_order_relaxed);
        return 0;
    }
    if (tarvish_logLevelIsEnabled(0))
        std::printf(TARVISH_LINE("[ERROR %s] %-10s, %d: Invalid Log Level: %d (allowed values are 0 to %d)"),
                    moduleTag, __func__, __LINE__, static_cast<int>(level), static_cast<int>(highestLevel));
    return -EINVAL;
}

TARVISH_EXPORT int tarvish_logLevelIsEnabled(std::uint32_t level)
{
    // Reported, not fatal: the comparison below still answers.
    if (level >= TARVISH_LOG_LEVEL_MAX)
        std::printf(TARVISH_LINE("[ASSERT %s] %-10s,%d: logLevel >= 0 && logLevel < TARVISH_LOG_LEVEL_MAX"),
                    __FILE_NAME__, __func__, __LINE__);
    return logLevel.load(std::memory_order_relaxed) >= level;
}

TARVISH_EXPORT void UDumpData(const void *data, std::uint16_t size)
{
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::printf("size:%d\n", size);
    for (std::uint16_t i = 0; i < size; ++i) {
        if (i % 16 == 0)
            std::putchar('\n');
        std::printf("%02x ", bytes[i]);
    }
    std::putchar('\n');
}

/* Channel */

TARVISH_EXPORT int EponStatckCtlInit(void)
{
    return openChannel();
}

TARVISH_EXPORT int eponStack_CtlSetPid(std::int32_t pid)
{
    Record rec(EPON_OP_SET);
    rec.put32(2, static_cast<std::uint32_t>(pid));
    return exchange(EPON_CMD_PID, rec);
}
