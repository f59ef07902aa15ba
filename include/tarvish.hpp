/**
 * @file tarvish.hpp
 * @brief C++ layer over tarvish.h: typed arguments, ranges, and failures as
 *        exceptions or std::error_code.
 *
 * Header-only, C++17 or later, nothing to link but the library: each
 * function makes the one C call it wraps, with the same record.
 *
 * @section cpp_names Names
 *
 * An operation's C name without `eponStack_` and its `Ctl`, `Ct` or `Cfg`,
 * in lower case with underscores: eponStack_CtlGetLLID() is
 * tarvish::get_llid(). An operation that takes an operation byte is split in
 * two, `set_` (@ref EPON_OP_SET) and `get_` (@ref EPON_OP_GET); the shaper's
 * pair is add_shaper() and get_shaper(). Values a get answers are returned,
 * not written through pointers. Operation bytes other than set and get stay
 * with the C functions.
 *
 * @section cpp_errors Two forms of every call
 *
 * - `f(args..., std::error_code &ec) noexcept` clears @p ec on success and
 *   sets it on failure; it builds with -fno-exceptions. Its returned value
 *   after a failure is what the C call left in it: zeros as a rule.
 * - `f(args...)` throws instead. Declared only where exceptions are enabled
 *   (`__cpp_exceptions`).
 *
 * | C result  | error_code form                                  | throwing form                 |
 * |-----------|--------------------------------------------------|-------------------------------|
 * | -22       | std::errc::invalid_argument (generic category)   | std::invalid_argument         |
 * | any other | errno in std::system_category()                  | std::system_error, same code  |
 * | 1..255    | the result byte in tarvish::driver_category()    | tarvish::driver_refused       |
 *
 * A range this layer refuses (a size out of bounds, sizes that disagree)
 * counts as -22: nothing is sent. open_channel() reports the failed open
 * (-22 from EponStatckCtlInit()) as a system error. A positive ioctl value,
 * which the library returns after its error line, reads as a refusal from
 * 1 to 255. An ioctl failure that left errno 0 reports EIO.
 *
 * @section cpp_ranges Batches
 *
 * Batches take any contiguous range with `std::data` and `std::size` whose
 * elements are of the named type: std::array, C arrays, std::vector,
 * std::span. A size known at compile time is checked there; any other size
 * before the call.
 */
#ifndef TARVISH_HPP
#define TARVISH_HPP

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <system_error>
#include <type_traits>

#include "tarvish.h"

#if defined(__cpp_exceptions)
#include <stdexcept>
/** @cond */
#define TARVISH_HPP_THROWS_ 1
/** @endcond */
#endif

namespace tarvish {

/** @defgroup cpp_types Types and constants */
/** @{ */

/** Values of the operation byte, record byte 1. */
enum class operation : std::uint8_t {
    set = EPON_OP_SET, /**< @ref EPON_OP_SET */
    get = EPON_OP_GET  /**< @ref EPON_OP_GET */
};

/** Command codes, the ioctl request numbers (@ref EponStackCmd). */
enum class command : unsigned long {
    pers = EPON_CMD_PERS,                             /**< @ref EPON_CMD_PERS */
    debug = EPON_CMD_DEBUG,                           /**< @ref EPON_CMD_DEBUG */
    register_access = EPON_CMD_REGISTER,              /**< @ref EPON_CMD_REGISTER */
    report = EPON_CMD_REPORT,                         /**< @ref EPON_CMD_REPORT */
    stats = EPON_CMD_STATS,                           /**< @ref EPON_CMD_STATS */
    llid = EPON_CMD_LLID,                             /**< @ref EPON_CMD_LLID */
    link_num = EPON_CMD_LINK_NUM,                     /**< @ref EPON_CMD_LINK_NUM */
    link_queue = EPON_CMD_LINK_QUEUE,                 /**< @ref EPON_CMD_LINK_QUEUE */
    mpcp_status = EPON_CMD_MPCP_STATUS,               /**< @ref EPON_CMD_MPCP_STATUS */
    fec = EPON_CMD_FEC,                               /**< @ref EPON_CMD_FEC */
    protect_switch = EPON_CMD_PROTECT_SWITCH,         /**< @ref EPON_CMD_PROTECT_SWITCH */
    tx_power = EPON_CMD_TX_POWER,                     /**< @ref EPON_CMD_TX_POWER */
    stats_dump = EPON_CMD_STATS_DUMP,                 /**< @ref EPON_CMD_STATS_DUMP */
    stats_gather = EPON_CMD_STATS_GATHER,             /**< @ref EPON_CMD_STATS_GATHER */
    silence = EPON_CMD_SILENCE,                       /**< @ref EPON_CMD_SILENCE */
    burst_cap = EPON_CMD_BURST_CAP,                   /**< @ref EPON_CMD_BURST_CAP */
    key_inuse = EPON_CMD_KEY_INUSE,                   /**< @ref EPON_CMD_KEY_INUSE */
    key_mode = EPON_CMD_KEY_MODE,                     /**< @ref EPON_CMD_KEY_MODE */
    key_data = EPON_CMD_KEY_DATA,                     /**< @ref EPON_CMD_KEY_DATA */
    shaper = EPON_CMD_SHAPER,                         /**< @ref EPON_CMD_SHAPER */
    ctc_alarm_state = EPON_CMD_CTC_ALARM_STATE,       /**< @ref EPON_CMD_CTC_ALARM_STATE */
    ctc_alarm_threshold = EPON_CMD_CTC_ALARM_THRESHOLD, /**< @ref EPON_CMD_CTC_ALARM_THRESHOLD */
    ctc_stats_period = EPON_CMD_CTC_STATS_PERIOD,     /**< @ref EPON_CMD_CTC_STATS_PERIOD */
    ctc_stats = EPON_CMD_CTC_STATS,                   /**< @ref EPON_CMD_CTC_STATS */
    holdover = EPON_CMD_HOLDOVER,                     /**< @ref EPON_CMD_HOLDOVER */
    los_check_time = EPON_CMD_LOS_CHECK_TIME,         /**< @ref EPON_CMD_LOS_CHECK_TIME */
    pid = EPON_CMD_PID,                               /**< @ref EPON_CMD_PID */
    load_pers = EPON_CMD_LOAD_PERS,                   /**< @ref EPON_CMD_LOAD_PERS */
    l2_pon_state = EPON_CMD_L2_PON_STATE,             /**< @ref EPON_CMD_L2_PON_STATE */
    laser_enable = EPON_CMD_LASER_ENABLE              /**< @ref EPON_CMD_LASER_ENABLE */
};

/** Statistics kind, byte 2 of @ref EPON_CMD_STATS. */
enum class stats_kind : std::uint8_t {
    pon = EPON_STATS_PON,   /**< `EPON_STATS_PON` */
    link = EPON_STATS_LINK, /**< `EPON_STATS_LINK` */
    lif = EPON_STATS_LIF    /**< `EPON_STATS_LIF` */
};

/** Shaper action, byte 2 of @ref EPON_CMD_SHAPER. */
enum class shaper_action : std::uint8_t {
    del = EPON_SHAPER_DEL, /**< `EPON_SHAPER_DEL` */
    add = EPON_SHAPER_ADD  /**< `EPON_SHAPER_ADD` */
};

/** Entries in a batch at most (@ref TARVISH_BATCH_MAX). */
inline constexpr std::size_t batch_max = TARVISH_BATCH_MAX;
/** Burst capacities the library's packing buffer holds (@ref TARVISH_BURST_CAP_MAX). */
inline constexpr std::size_t burst_cap_max = TARVISH_BURST_CAP_MAX;
/** One more than the highest valid log level (@ref TARVISH_LOG_LEVEL_MAX). */
inline constexpr std::uint32_t log_level_max = TARVISH_LOG_LEVEL_MAX;

/** The Pers block (@ref TARVISH_PERS_BLOCK_SIZE bytes). */
using pers_block = std::array<std::uint8_t, TARVISH_PERS_BLOCK_SIZE>;
/** Key material (@ref TARVISH_KEY_SIZE bytes), handed to the driver by address. */
using key_material = std::array<std::uint8_t, TARVISH_KEY_SIZE>;

/** The two holdover values. */
struct holdover {
    std::uint16_t value16; /**< record bytes 3..4 */
    std::uint8_t value8;   /**< record byte 2 */
};

/** The CTC statistics period setting. */
struct ctc_stats_period {
    bool enable;          /**< false: disabled, the period field 0 */
    std::uint32_t period; /**< the period field when enabled */
};

/** A shaper's three values. */
struct shaper {
    std::uint32_t first;  /**< record bytes 3..6 */
    std::uint32_t second; /**< record bytes 7..10 */
    std::uint16_t third;  /**< record bytes 11..12 */
};

/** Burst capacities as a get answers them; a contiguous range of its @ref count values. */
struct burst_caps {
    std::uint8_t count;                                /**< values answered, at most 8 */
    std::array<std::uint16_t, burst_cap_max> values;   /**< the first @ref count are answered */

    /** @return the first value. */
    const std::uint16_t *data() const noexcept { return values.data(); }
    /** @return @ref count. */
    std::size_t size() const noexcept { return count; }
    /** @return the first value. */
    const std::uint16_t *begin() const noexcept { return values.data(); }
    /** @return one past the last value answered. */
    const std::uint16_t *end() const noexcept { return values.data() + count; }
};

/** @} */

/** @defgroup cpp_errors Errors */
/** @{ */

/** @cond */
namespace detail {

class driver_category_impl final : public std::error_category {
public:
    constexpr driver_category_impl() noexcept = default;
    const char *name() const noexcept override { return "tarvish.driver"; }
    std::string message(int code) const override
    {
        return "refused by the driver with result " + std::to_string(code);
    }
};

} // namespace detail
/** @endcond */

/**
 * The category of driver refusals: an error_code's value is the result byte
 * (1..255). name() is "tarvish.driver"; message(5) is "refused by the driver
 * with result 5". One object per process, also across shared objects built
 * with hidden visibility; constant-initialised and never destroyed, so error
 * codes stay valid until the process ends.
 */
__attribute__((visibility("default"))) inline const std::error_category &driver_category() noexcept
{
    // A union member is never destroyed: codes may outlive every static
    // object; the constexpr constructor leaves nothing to run before main.
    union holder {
        detail::driver_category_impl category;
        constexpr holder() noexcept : category() {}
        ~holder() {}
    };
    static const holder instance;
    return instance.category;
}

#if defined(TARVISH_HPP_THROWS_)
/** A refusal by the driver, thrown with its result byte in code(). */
class driver_refused : public std::system_error {
public:
    /** @p what names the call. */
    driver_refused(std::uint8_t result, const char *what)
        : std::system_error(result, driver_category(), what)
    {
    }
    /** @return the driver's result byte, 1..255. */
    std::uint8_t result() const noexcept { return static_cast<std::uint8_t>(code().value()); }
};
#endif

/** @cond */
namespace detail {

// What a non-zero C result says; the one place the convention is decoded.
enum class failure { arguments, refusal, system };

constexpr failure failure_of(int rc) noexcept
{
    if (rc == -EINVAL)
        return failure::arguments;
    if (rc > 0 && rc <= 255)
        return failure::refusal;
    return failure::system;
}

// An ioctl failure whose errno is 0 must still read as a failure.
constexpr int system_errno(int error) noexcept
{
    return error ? error : EIO;
}

// The failure paths read errno themselves, first: nothing runs between the
// C call's return and them, and the success path keeps nothing for them.
// `fail` also clears a code that a success finds still set.
__attribute__((cold, noinline)) inline void fail(int rc, std::error_code &ec) noexcept
{
    const int error = errno;
    if (rc == 0) {
        ec.clear();
        return;
    }
    switch (failure_of(rc)) {
    case failure::arguments: ec = std::make_error_code(std::errc::invalid_argument); return;
    case failure::refusal: ec.assign(rc, driver_category()); return;
    case failure::system: break;
    }
    ec.assign(system_errno(error), std::system_category());
}

// The error_code form's ending: one test of the result and the code
// together, where the C caller tests the result alone. A failure, and a
// success after one, leave the common path.
inline void report(int rc, std::error_code &ec) noexcept
{
    if (__builtin_expect((rc | ec.value()) != 0, 0))
        fail(rc, ec);
}

#if defined(TARVISH_HPP_THROWS_)
[[noreturn]] __attribute__((cold, noinline)) inline void raise(int rc, const char *who)
{
    const int error = errno;
    switch (failure_of(rc)) {
    case failure::arguments: throw std::invalid_argument(std::string(who) + ": invalid argument, nothing sent");
    case failure::refusal: throw driver_refused(static_cast<std::uint8_t>(rc), who);
    case failure::system: break;
    }
    throw std::system_error(system_errno(error), std::system_category(), who);
}

// The throwing form's ending.
inline void check(int rc, const char *who)
{
    if (__builtin_expect(rc != 0, 0))
        raise(rc, who);
}
#endif

// The channel's open failure is -22 with errno set: a system failure here.
constexpr int opened(int rc) noexcept
{
    return rc == -EINVAL ? -1 : rc;
}

// Ranges: std::data and std::size, and the size where the type fixes it.
inline constexpr std::size_t unknown = static_cast<std::size_t>(-1); // == std::dynamic_extent

template <class R, class = void>
struct extent_of : std::integral_constant<std::size_t, unknown> {};
template <class T, std::size_t N>
struct extent_of<T[N], void> : std::integral_constant<std::size_t, N> {};
template <class T, std::size_t N>
struct extent_of<std::array<T, N>, void> : std::integral_constant<std::size_t, N> {};
template <class R>
struct extent_of<R, std::void_t<decltype(R::extent)>> : std::integral_constant<std::size_t, R::extent> {};

template <class R>
inline constexpr std::size_t extent_v = extent_of<std::remove_cv_t<std::remove_reference_t<R>>>::value;

template <class R>
using element_t = std::remove_pointer_t<decltype(std::data(std::declval<R &>()))>;

// A range of T the call reads, or one it writes.
template <class R, class T>
inline constexpr bool reads = std::is_same_v<std::remove_cv_t<element_t<R>>, T>;
template <class R, class T>
inline constexpr bool writes = std::is_same_v<element_t<R>, T>;

// Sizes: possibly right where unknown at compile time, and checked at run time.
template <class R, std::size_t Least, std::size_t Most>
inline constexpr bool may_fit = extent_v<R> == unknown || (extent_v<R> >= Least && extent_v<R> <= Most);
template <class A, class B, std::size_t Per = 1>
inline constexpr bool may_pair = extent_v<A> == unknown || extent_v<B> == unknown || extent_v<A> * Per == extent_v<B>;

constexpr bool fits(std::size_t n, std::size_t least, std::size_t most) noexcept
{
    return n >= least && n <= most;
}

// The library's own pointer types; it only reads what a set sends.
template <class T>
T *writable(const T *p) noexcept
{
    return const_cast<T *>(p);
}

template <class Ids, class States>
int ctc_alarm_states(std::uint8_t op, const Ids &ids, States &states) noexcept
{
    static_assert(reads<Ids, std::uint16_t>, "alarm ids: a contiguous range of std::uint16_t");
    static_assert(reads<States, std::uint8_t>, "alarm states: a contiguous range of std::uint8_t");
    static_assert(may_fit<Ids, 1, batch_max>, "a batch holds 1 to 99 entries");
    static_assert(may_pair<Ids, States>, "one state per alarm id");
    const std::size_t n = std::size(ids);
    if (!fits(n, 1, batch_max) || std::size(states) != n)
        return -EINVAL;
    return eponStack_CtlCfgCtcAlarmState(op, std::data(ids), static_cast<std::uint8_t>(n),
                                         writable(std::data(states)));
}

template <class Ids, class First, class Second>
int ctc_alarm_thresholds(std::uint8_t op, const Ids &ids, First &first, Second &second) noexcept
{
    static_assert(reads<Ids, std::uint16_t>, "alarm ids: a contiguous range of std::uint16_t");
    static_assert(reads<First, std::uint32_t> && reads<Second, std::uint32_t>,
                  "thresholds: contiguous ranges of std::uint32_t");
    static_assert(may_fit<Ids, 1, batch_max>, "a batch holds 1 to 99 entries");
    static_assert(may_pair<Ids, First> && may_pair<Ids, Second>, "two thresholds per alarm id");
    const std::size_t n = std::size(ids);
    if (!fits(n, 1, batch_max) || std::size(first) != n || std::size(second) != n)
        return -EINVAL;
    return eponStack_CtlCfgCtcAlarmThreshold(op, std::data(ids), static_cast<std::uint8_t>(n),
                                             writable(std::data(first)), writable(std::data(second)));
}

template <class Values>
int registers(std::uint8_t op, std::uint32_t first, Values &values) noexcept
{
    static_assert(reads<Values, std::uint32_t>, "register values: a contiguous range of std::uint32_t");
    static_assert(may_fit<Values, 1, batch_max>, "a batch holds 1 to 99 entries");
    const std::size_t n = std::size(values);
    if (!fits(n, 1, batch_max))
        return -EINVAL;
    return eponStack_CtlCfgRegister(op, first, static_cast<std::uint8_t>(n), writable(std::data(values)));
}

template <class Entries>
int stats(stats_kind kind, Entries &entries) noexcept
{
    using entry = element_t<Entries>;
    static_assert(!std::is_const_v<entry> && std::is_trivially_copyable_v<entry>,
                  "statistics: a writable contiguous range of the driver's entries");
    static_assert(may_fit<Entries, 1, batch_max>, "a batch holds 1 to 99 entries");
    const std::size_t n = std::size(entries);
    if (!fits(n, 1, batch_max))
        return -EINVAL;
    const auto count = static_cast<std::uint8_t>(n);
    switch (kind) {
    case stats_kind::pon: return eponStack_CtlPonStatsGet(std::data(entries), count);
    case stats_kind::link: return eponStack_CtlLinkStatsGet(std::data(entries), count);
    case stats_kind::lif: return eponStack_CtlLifStatsGet(std::data(entries), count);
    }
    return -EINVAL;
}

template <class Ids, class Values>
int ctc_stats(std::uint8_t selector, const Ids &ids, Values &values) noexcept
{
    static_assert(reads<Ids, std::uint8_t>, "statistics ids: a contiguous range of std::uint8_t");
    static_assert(writes<Values, std::uint32_t>, "counters: a writable contiguous range of std::uint32_t");
    static_assert(may_fit<Ids, 1, batch_max>, "a batch holds 1 to 99 entries");
    static_assert(may_pair<Ids, Values, 2>, "two counter words per statistics id");
    const std::size_t n = std::size(ids);
    if (!fits(n, 1, batch_max) || std::size(values) != 2 * n)
        return -EINVAL;
    return eponStack_CtlGetCtcStats(selector, std::data(ids), static_cast<std::uint8_t>(n), std::data(values));
}

template <class Caps>
int send_burst_caps(std::uint8_t selector, const Caps &caps) noexcept
{
    static_assert(reads<Caps, std::uint16_t>, "burst capacities: a contiguous range of std::uint16_t");
    static_assert(may_fit<Caps, 0, burst_cap_max>, "at most 8 burst capacities");
    const std::size_t n = std::size(caps);
    if (n > burst_cap_max)
        return -EINVAL;
    // An empty vector's data() may be null, which the library refuses; none is read then.
    std::uint16_t none = 0;
    auto count = static_cast<std::uint8_t>(n);
    return eponStack_CtCfgBurstCap(EPON_OP_SET, selector, n ? writable(std::data(caps)) : &none, &count);
}

template <class Value>
int pers_field(std::uint32_t index, const Value &value) noexcept
{
    static_assert(reads<Value, std::uint8_t>, "a Pers field: a contiguous range of std::uint8_t");
    if (index >= TARVISH_PERS_FIELD_COUNT || std::size(value) != PersMoPara[index].length)
        return -EINVAL;
    return eponStack_CtlSetPersField(index, std::data(value));
}

} // namespace detail
/** @endcond */

/** @} */

/**
 * @defgroup cpp_diagnostics Log level and diagnostics
 * tarvish_setLogLevel() and friends; only a level of 4 or more fails.
 */
/** @{ */

/** @return the current log level. */
inline std::uint32_t log_level() noexcept
{
    return tarvish_getLogLevel();
}

/** Set the log level; a level of 4 or more is invalid_argument (the library prints a line). */
inline void set_log_level(std::uint32_t level, std::error_code &ec) noexcept
{
    detail::report(tarvish_setLogLevel(level), ec);
}

/** @return whether messages of @p level are printed (tarvish_logLevelIsEnabled()). */
inline bool log_level_enabled(std::uint32_t level) noexcept
{
    return tarvish_logLevelIsEnabled(level) != 0;
}

/** Print @p size bytes at @p data in hexadecimal, as UDumpData(). */
inline void dump(const void *data, std::uint16_t size) noexcept
{
    UDumpData(data, size);
}

#if defined(TARVISH_HPP_THROWS_)
/** Set the log level; throws std::invalid_argument for a level of 4 or more. */
inline void set_log_level(std::uint32_t level)
{
    detail::check(tarvish_setLogLevel(level), "tarvish::set_log_level");
}
#endif

/** @} */

/** @defgroup cpp_channel Channel */
/** @{ */

/**
 * Open the channel early (EponStatckCtlInit()). A failed open is a system
 * error with the open's errno, after the library's open-failure line.
 */
inline void open_channel(std::error_code &ec) noexcept
{
    detail::report(detail::opened(EponStatckCtlInit()), ec);
}

/** Register a process id (eponStack_CtlSetPid()). */
inline void set_pid(std::int32_t pid, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlSetPid(pid), ec);
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of open_channel(std::error_code &). */
inline void open_channel()
{
    detail::check(detail::opened(EponStatckCtlInit()), "tarvish::open_channel");
}

/** Throwing form of set_pid(std::int32_t, std::error_code &). */
inline void set_pid(std::int32_t pid)
{
    detail::check(eponStack_CtlSetPid(pid), "tarvish::set_pid");
}
#endif

/** @} */

/** @defgroup cpp_pers Pers block */
/** @{ */

/** Have the driver fill @p block (eponStack_CtlCfgPers() with @ref EPON_OP_GET). */
inline void get_pers(pers_block &block, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgPers(EPON_OP_GET, block.data()), ec);
}

/** Hand @p block to the driver, which reads it during the call. */
inline void set_pers(const pers_block &block, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgPers(EPON_OP_SET, detail::writable(block.data())), ec);
}

/**
 * Change field @p index by read-modify-write (eponStack_CtlSetPersField()).
 * @p value: a contiguous range of std::uint8_t, exactly the row's `length`
 * bytes; an index of 13 or more or another size is invalid_argument.
 */
template <class Value>
void set_pers_field(std::uint32_t index, const Value &value, std::error_code &ec) noexcept
{
    detail::report(detail::pers_field(index, value), ec);
}

/** Ask the driver to load the Pers block (eponStack_CtlLoadPers()). */
inline void load_pers(std::uint8_t selector, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlLoadPers(selector), ec);
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of get_pers(pers_block &, std::error_code &). */
inline void get_pers(pers_block &block)
{
    detail::check(eponStack_CtlCfgPers(EPON_OP_GET, block.data()), "tarvish::get_pers");
}

/** Throwing form of set_pers(const pers_block &, std::error_code &). */
inline void set_pers(const pers_block &block)
{
    detail::check(eponStack_CtlCfgPers(EPON_OP_SET, detail::writable(block.data())), "tarvish::set_pers");
}

/** Throwing form of set_pers_field(std::uint32_t, const Value &, std::error_code &). */
template <class Value>
void set_pers_field(std::uint32_t index, const Value &value)
{
    detail::check(detail::pers_field(index, value), "tarvish::set_pers_field");
}

/** Throwing form of load_pers(std::uint8_t, std::error_code &). */
inline void load_pers(std::uint8_t selector)
{
    detail::check(eponStack_CtlLoadPers(selector), "tarvish::load_pers");
}
#endif

/** @} */

/**
 * @defgroup cpp_settings Scalar settings
 * The eight Cfg settings of tarvish.h, each as a set and a get. A get sends
 * zeros, except get_debug() and get_fec(), which send bytes of the caller's.
 */
/** @{ */

/** Set the two debug bytes (eponStack_CtlCfgDebug()). */
inline void set_debug(std::array<std::uint8_t, 2> value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgDebug(EPON_OP_SET, value.data()), ec);
}

/** @return the two debug bytes; the get sends @p request in bytes 2..3. */
inline std::array<std::uint8_t, 2> get_debug(std::array<std::uint8_t, 2> request, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgDebug(EPON_OP_GET, request.data()), ec);
    return request;
}

/** Set the report byte (eponStack_CtlCfgReport()). */
inline void set_report(std::uint8_t value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgReport(EPON_OP_SET, &value), ec);
}

/** @return the report byte. */
inline std::uint8_t get_report(std::error_code &ec) noexcept
{
    std::uint8_t value = 0;
    detail::report(eponStack_CtlCfgReport(EPON_OP_GET, &value), ec);
    return value;
}

/** Set the link number setting (eponStack_CfgLinkNum()). */
inline void set_link_num(std::uint8_t value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CfgLinkNum(EPON_OP_SET, &value), ec);
}

/** @return the link number setting. */
inline std::uint8_t get_link_num(std::error_code &ec) noexcept
{
    std::uint8_t value = 0;
    detail::report(eponStack_CfgLinkNum(EPON_OP_GET, &value), ec);
    return value;
}

/** Set the three FEC bytes (eponStack_CtlCfgFec()). */
inline void set_fec(std::array<std::uint8_t, 3> value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgFec(EPON_OP_SET, value.data()), ec);
}

/** @return the three FEC bytes; the get sends @p first in byte 2. */
inline std::array<std::uint8_t, 3> get_fec(std::uint8_t first, std::error_code &ec) noexcept
{
    std::array<std::uint8_t, 3> value{first, 0, 0};
    detail::report(eponStack_CtlCfgFec(EPON_OP_GET, value.data()), ec);
    return value;
}

/** Set the protection switch (eponStack_CtlCfgProtectSwitch()). */
inline void set_protect_switch(std::uint16_t value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgProtectSwitch(EPON_OP_SET, &value), ec);
}

/** @return the protection switch. */
inline std::uint16_t get_protect_switch(std::error_code &ec) noexcept
{
    std::uint16_t value = 0;
    detail::report(eponStack_CtlCfgProtectSwitch(EPON_OP_GET, &value), ec);
    return value;
}

/** Set the holdover values (eponStack_CtlCfgHoldover()). */
inline void set_holdover(std::uint16_t value16, std::uint8_t value8, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgHoldover(EPON_OP_SET, &value16, &value8), ec);
}

/** @return the holdover values. */
inline holdover get_holdover(std::error_code &ec) noexcept
{
    holdover value{};
    detail::report(eponStack_CtlCfgHoldover(EPON_OP_GET, &value.value16, &value.value8), ec);
    return value;
}

/** Set the two LOS check times (eponStack_CtlCfgLosCheckTime()), in host order as the record carries them. */
inline void set_los_check_time(std::array<std::uint16_t, 2> value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgLosCheckTime(EPON_OP_SET, reinterpret_cast<std::uint8_t *>(value.data())), ec);
}

/** @return the two LOS check times. */
inline std::array<std::uint16_t, 2> get_los_check_time(std::error_code &ec) noexcept
{
    std::array<std::uint16_t, 2> value{};
    detail::report(eponStack_CtlCfgLosCheckTime(EPON_OP_GET, reinterpret_cast<std::uint8_t *>(value.data())), ec);
    return value;
}

/** Set the two L2 PON state bytes (eponStack_CfgL2PonState()). */
inline void set_l2_pon_state(std::array<std::uint8_t, 2> value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CfgL2PonState(EPON_OP_SET, value.data()), ec);
}

/** @return the two L2 PON state bytes. */
inline std::array<std::uint8_t, 2> get_l2_pon_state(std::error_code &ec) noexcept
{
    std::array<std::uint8_t, 2> value{};
    detail::report(eponStack_CfgL2PonState(EPON_OP_GET, value.data()), ec);
    return value;
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of set_debug(std::array<std::uint8_t, 2>, std::error_code &). */
inline void set_debug(std::array<std::uint8_t, 2> value)
{
    detail::check(eponStack_CtlCfgDebug(EPON_OP_SET, value.data()), "tarvish::set_debug");
}

/** Throwing form of get_debug(std::array<std::uint8_t, 2>, std::error_code &). */
inline std::array<std::uint8_t, 2> get_debug(std::array<std::uint8_t, 2> request)
{
    detail::check(eponStack_CtlCfgDebug(EPON_OP_GET, request.data()), "tarvish::get_debug");
    return request;
}

/** Throwing form of set_report(std::uint8_t, std::error_code &). */
inline void set_report(std::uint8_t value)
{
    detail::check(eponStack_CtlCfgReport(EPON_OP_SET, &value), "tarvish::set_report");
}

/** Throwing form of get_report(std::error_code &). */
inline std::uint8_t get_report()
{
    std::uint8_t value = 0;
    detail::check(eponStack_CtlCfgReport(EPON_OP_GET, &value), "tarvish::get_report");
    return value;
}

/** Throwing form of set_link_num(std::uint8_t, std::error_code &). */
inline void set_link_num(std::uint8_t value)
{
    detail::check(eponStack_CfgLinkNum(EPON_OP_SET, &value), "tarvish::set_link_num");
}

/** Throwing form of get_link_num(std::error_code &). */
inline std::uint8_t get_link_num()
{
    std::uint8_t value = 0;
    detail::check(eponStack_CfgLinkNum(EPON_OP_GET, &value), "tarvish::get_link_num");
    return value;
}

/** Throwing form of set_fec(std::array<std::uint8_t, 3>, std::error_code &). */
inline void set_fec(std::array<std::uint8_t, 3> value)
{
    detail::check(eponStack_CtlCfgFec(EPON_OP_SET, value.data()), "tarvish::set_fec");
}

/** Throwing form of get_fec(std::uint8_t, std::error_code &). */
inline std::array<std::uint8_t, 3> get_fec(std::uint8_t first)
{
    // The get sends byte 0 and a success writes all three; a failure throws.
    std::array<std::uint8_t, 3> value;
    value[0] = first;
    detail::check(eponStack_CtlCfgFec(EPON_OP_GET, value.data()), "tarvish::get_fec");
    return value;
}

/** Throwing form of set_protect_switch(std::uint16_t, std::error_code &). */
inline void set_protect_switch(std::uint16_t value)
{
    detail::check(eponStack_CtlCfgProtectSwitch(EPON_OP_SET, &value), "tarvish::set_protect_switch");
}

/** Throwing form of get_protect_switch(std::error_code &). */
inline std::uint16_t get_protect_switch()
{
    std::uint16_t value = 0;
    detail::check(eponStack_CtlCfgProtectSwitch(EPON_OP_GET, &value), "tarvish::get_protect_switch");
    return value;
}

/** Throwing form of set_holdover(std::uint16_t, std::uint8_t, std::error_code &). */
inline void set_holdover(std::uint16_t value16, std::uint8_t value8)
{
    detail::check(eponStack_CtlCfgHoldover(EPON_OP_SET, &value16, &value8), "tarvish::set_holdover");
}

/** Throwing form of get_holdover(std::error_code &). */
inline holdover get_holdover()
{
    holdover value{};
    detail::check(eponStack_CtlCfgHoldover(EPON_OP_GET, &value.value16, &value.value8), "tarvish::get_holdover");
    return value;
}

/** Throwing form of set_los_check_time(std::array<std::uint16_t, 2>, std::error_code &). */
inline void set_los_check_time(std::array<std::uint16_t, 2> value)
{
    detail::check(eponStack_CtlCfgLosCheckTime(EPON_OP_SET, reinterpret_cast<std::uint8_t *>(value.data())),
                  "tarvish::set_los_check_time");
}

/** Throwing form of get_los_check_time(std::error_code &). */
inline std::array<std::uint16_t, 2> get_los_check_time()
{
    std::array<std::uint16_t, 2> value{};
    detail::check(eponStack_CtlCfgLosCheckTime(EPON_OP_GET, reinterpret_cast<std::uint8_t *>(value.data())),
                  "tarvish::get_los_check_time");
    return value;
}

/** Throwing form of set_l2_pon_state(std::array<std::uint8_t, 2>, std::error_code &). */
inline void set_l2_pon_state(std::array<std::uint8_t, 2> value)
{
    detail::check(eponStack_CfgL2PonState(EPON_OP_SET, value.data()), "tarvish::set_l2_pon_state");
}

/** Throwing form of get_l2_pon_state(std::error_code &). */
inline std::array<std::uint8_t, 2> get_l2_pon_state()
{
    std::array<std::uint8_t, 2> value{};
    detail::check(eponStack_CfgL2PonState(EPON_OP_GET, value.data()), "tarvish::get_l2_pon_state");
    return value;
}
#endif

/** @} */

/**
 * @defgroup cpp_registers Register access
 * eponStack_CtlCfgRegister(): one register, or a batch of 1 to 99 from
 * @p first on. The driver reads and fills the caller's values directly.
 */
/** @{ */

/** Write one register; its value travels in the record. */
inline void set_register(std::uint32_t address, std::uint32_t value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgRegister(EPON_OP_SET, address, 1, &value), ec);
}

/** @return one register, as the driver wrote it. */
inline std::uint32_t get_register(std::uint32_t address, std::error_code &ec) noexcept
{
    std::uint32_t value = 0;
    detail::report(eponStack_CtlCfgRegister(EPON_OP_GET, address, 1, &value), ec);
    return value;
}

/** Write the registers from @p first on; @p values: a contiguous range of std::uint32_t. */
template <class Values>
void set_registers(std::uint32_t first, const Values &values, std::error_code &ec) noexcept
{
    detail::report(detail::registers(EPON_OP_SET, first, values), ec);
}

/** Read the registers from @p first on into @p values, a writable contiguous range of std::uint32_t. */
template <class Values>
void get_registers(std::uint32_t first, Values &&values, std::error_code &ec) noexcept
{
    static_assert(detail::writes<Values, std::uint32_t>, "register values: a writable range");
    detail::report(detail::registers(EPON_OP_GET, first, values), ec);
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of set_register(std::uint32_t, std::uint32_t, std::error_code &). */
inline void set_register(std::uint32_t address, std::uint32_t value)
{
    detail::check(eponStack_CtlCfgRegister(EPON_OP_SET, address, 1, &value), "tarvish::set_register");
}

/** Throwing form of get_register(std::uint32_t, std::error_code &). */
inline std::uint32_t get_register(std::uint32_t address)
{
    std::uint32_t value = 0;
    detail::check(eponStack_CtlCfgRegister(EPON_OP_GET, address, 1, &value), "tarvish::get_register");
    return value;
}

/** Throwing form of set_registers(std::uint32_t, const Values &, std::error_code &). */
template <class Values>
void set_registers(std::uint32_t first, const Values &values)
{
    detail::check(detail::registers(EPON_OP_SET, first, values), "tarvish::set_registers");
}

/** Throwing form of get_registers(std::uint32_t, Values &&, std::error_code &). */
template <class Values>
void get_registers(std::uint32_t first, Values &&values)
{
    static_assert(detail::writes<Values, std::uint32_t>, "register values: a writable range");
    detail::check(detail::registers(EPON_OP_GET, first, values), "tarvish::get_registers");
}
#endif

/** @} */

/** @defgroup cpp_link_status Link status */
/** @{ */

/** @return the LLID of @p link (eponStack_CtlGetLLID()). */
inline std::uint16_t get_llid(std::uint8_t link, std::error_code &ec) noexcept
{
    std::uint16_t llid = 0;
    detail::report(eponStack_CtlGetLLID(link, &llid), ec);
    return llid;
}

/** @return the MPCP status of @p link (eponStack_CtlGetLinkMpcpStatus()). */
inline std::uint8_t get_link_mpcp_status(std::uint8_t link, std::error_code &ec) noexcept
{
    std::uint8_t status = 0;
    detail::report(eponStack_CtlGetLinkMpcpStatus(link, &status), ec);
    return status;
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of get_llid(std::uint8_t, std::error_code &). */
inline std::uint16_t get_llid(std::uint8_t link)
{
    std::uint16_t llid = 0;
    detail::check(eponStack_CtlGetLLID(link, &llid), "tarvish::get_llid");
    return llid;
}

/** Throwing form of get_link_mpcp_status(std::uint8_t, std::error_code &). */
inline std::uint8_t get_link_mpcp_status(std::uint8_t link)
{
    std::uint8_t status = 0;
    detail::check(eponStack_CtlGetLinkMpcpStatus(link, &status), "tarvish::get_link_mpcp_status");
    return status;
}
#endif

/** @} */

/**
 * @defgroup cpp_statistics Statistics
 * A fetch fills a writable contiguous range of 1 to 99 entries of a
 * trivially copyable type, one element per entry of the driver's layout.
 */
/** @{ */

/** Have the driver fill @p entries with statistics of @p kind; an unknown kind is invalid_argument. */
template <class Entries>
void get_stats(stats_kind kind, Entries &&entries, std::error_code &ec) noexcept
{
    detail::report(detail::stats(kind, entries), ec);
}

/** PON statistics (eponStack_CtlPonStatsGet()). */
template <class Entries>
void get_pon_stats(Entries &&entries, std::error_code &ec) noexcept
{
    detail::report(detail::stats(stats_kind::pon, entries), ec);
}

/** Link statistics (eponStack_CtlLinkStatsGet()). */
template <class Entries>
void get_link_stats(Entries &&entries, std::error_code &ec) noexcept
{
    detail::report(detail::stats(stats_kind::link, entries), ec);
}

/** LIF statistics (eponStack_CtlLifStatsGet()). */
template <class Entries>
void get_lif_stats(Entries &&entries, std::error_code &ec) noexcept
{
    detail::report(detail::stats(stats_kind::lif, entries), ec);
}

/** Ask the driver to dump its statistics (eponStack_DumpStats()). */
inline void dump_stats(std::uint8_t selector, std::error_code &ec) noexcept
{
    detail::report(eponStack_DumpStats(selector), ec);
}

/** Pass @p selector to the statistics gathering (eponStack_StatsGather()). */
inline void gather_stats(std::uint8_t selector, std::error_code &ec) noexcept
{
    detail::report(eponStack_StatsGather(selector), ec);
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of get_stats(stats_kind, Entries &&, std::error_code &). */
template <class Entries>
void get_stats(stats_kind kind, Entries &&entries)
{
    detail::check(detail::stats(kind, entries), "tarvish::get_stats");
}

/** Throwing form of get_pon_stats(Entries &&, std::error_code &). */
template <class Entries>
void get_pon_stats(Entries &&entries)
{
    detail::check(detail::stats(stats_kind::pon, entries), "tarvish::get_pon_stats");
}

/** Throwing form of get_link_stats(Entries &&, std::error_code &). */
template <class Entries>
void get_link_stats(Entries &&entries)
{
    detail::check(detail::stats(stats_kind::link, entries), "tarvish::get_link_stats");
}

/** Throwing form of get_lif_stats(Entries &&, std::error_code &). */
template <class Entries>
void get_lif_stats(Entries &&entries)
{
    detail::check(detail::stats(stats_kind::lif, entries), "tarvish::get_lif_stats");
}

/** Throwing form of dump_stats(std::uint8_t, std::error_code &). */
inline void dump_stats(std::uint8_t selector)
{
    detail::check(eponStack_DumpStats(selector), "tarvish::dump_stats");
}

/** Throwing form of gather_stats(std::uint8_t, std::error_code &). */
inline void gather_stats(std::uint8_t selector)
{
    detail::check(eponStack_StatsGather(selector), "tarvish::gather_stats");
}
#endif

/** @} */

/**
 * @defgroup cpp_ctc_alarms CTC alarms
 * Batches of 1 to 99 alarms: @p ids a contiguous range of std::uint16_t,
 * and one state or two thresholds per id.
 */
/** @{ */

/** Set the state of each alarm in @p ids: @p states, std::uint8_t, one per id. */
template <class Ids, class States>
void set_ctc_alarm_states(const Ids &ids, const States &states, std::error_code &ec) noexcept
{
    detail::report(detail::ctc_alarm_states(EPON_OP_SET, ids, states), ec);
}

/** Read the state of each alarm in @p ids into @p states; written only on success. */
template <class Ids, class States>
void get_ctc_alarm_states(const Ids &ids, States &&states, std::error_code &ec) noexcept
{
    static_assert(detail::writes<States, std::uint8_t>, "alarm states: a writable range");
    detail::report(detail::ctc_alarm_states(EPON_OP_GET, ids, states), ec);
}

/** Set both thresholds of each alarm in @p ids: std::uint32_t, one of each per id. */
template <class Ids, class First, class Second>
void set_ctc_alarm_thresholds(const Ids &ids, const First &first, const Second &second,
                              std::error_code &ec) noexcept
{
    detail::report(detail::ctc_alarm_thresholds(EPON_OP_SET, ids, first, second), ec);
}

/** Read both thresholds of each alarm in @p ids; written only on success. */
template <class Ids, class First, class Second>
void get_ctc_alarm_thresholds(const Ids &ids, First &&first, Second &&second, std::error_code &ec) noexcept
{
    static_assert(detail::writes<First, std::uint32_t> && detail::writes<Second, std::uint32_t>,
                  "thresholds: writable ranges");
    detail::report(detail::ctc_alarm_thresholds(EPON_OP_GET, ids, first, second), ec);
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of set_ctc_alarm_states(const Ids &, const States &, std::error_code &). */
template <class Ids, class States>
void set_ctc_alarm_states(const Ids &ids, const States &states)
{
    detail::check(detail::ctc_alarm_states(EPON_OP_SET, ids, states), "tarvish::set_ctc_alarm_states");
}

/** Throwing form of get_ctc_alarm_states(const Ids &, States &&, std::error_code &). */
template <class Ids, class States>
void get_ctc_alarm_states(const Ids &ids, States &&states)
{
    static_assert(detail::writes<States, std::uint8_t>, "alarm states: a writable range");
    detail::check(detail::ctc_alarm_states(EPON_OP_GET, ids, states), "tarvish::get_ctc_alarm_states");
}

/** Throwing form of set_ctc_alarm_thresholds(const Ids &, const First &, const Second &, std::error_code &). */
template <class Ids, class First, class Second>
void set_ctc_alarm_thresholds(const Ids &ids, const First &first, const Second &second)
{
    detail::check(detail::ctc_alarm_thresholds(EPON_OP_SET, ids, first, second),
                  "tarvish::set_ctc_alarm_thresholds");
}

/** Throwing form of get_ctc_alarm_thresholds(const Ids &, First &&, Second &&, std::error_code &). */
template <class Ids, class First, class Second>
void get_ctc_alarm_thresholds(const Ids &ids, First &&first, Second &&second)
{
    static_assert(detail::writes<First, std::uint32_t> && detail::writes<Second, std::uint32_t>,
                  "thresholds: writable ranges");
    detail::check(detail::ctc_alarm_thresholds(EPON_OP_GET, ids, first, second),
                  "tarvish::get_ctc_alarm_thresholds");
}
#endif

/** @} */

/** @defgroup cpp_ctc_stats CTC performance statistics */
/** @{ */

/** Set the period (eponStack_CtlCfgCtcStatsPeriod()); @p enable false sends 0, disabled. */
inline void set_ctc_stats_period(bool enable, std::uint32_t period, std::error_code &ec) noexcept
{
    std::uint8_t flag = enable;
    detail::report(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &flag, &period), ec);
}

/** @return the period setting; `period` is 0 when disabled. */
inline ctc_stats_period get_ctc_stats_period(std::error_code &ec) noexcept
{
    std::uint8_t flag = 0;
    std::uint32_t period = 0;
    detail::report(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, &flag, &period), ec);
    return {flag != 0, period};
}

/**
 * Fetch the counters of @p ids, a contiguous range of 1 to 99 std::uint8_t,
 * into @p values, a writable range of two std::uint32_t per id (pair i at
 * 2i, 2i+1); written only on success (eponStack_CtlGetCtcStats(), which
 * prints a line on a refusal).
 */
template <class Ids, class Values>
void get_ctc_stats(std::uint8_t selector, const Ids &ids, Values &&values, std::error_code &ec) noexcept
{
    detail::report(detail::ctc_stats(selector, ids, values), ec);
}

/** Clear the CTC statistics (eponStack_CtlClearCtcStats()). */
inline void clear_ctc_stats(std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlClearCtcStats(), ec);
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of set_ctc_stats_period(bool, std::uint32_t, std::error_code &). */
inline void set_ctc_stats_period(bool enable, std::uint32_t period)
{
    std::uint8_t flag = enable;
    detail::check(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_SET, &flag, &period), "tarvish::set_ctc_stats_period");
}

/** Throwing form of get_ctc_stats_period(std::error_code &). */
inline ctc_stats_period get_ctc_stats_period()
{
    std::uint8_t flag = 0;
    std::uint32_t period = 0;
    detail::check(eponStack_CtlCfgCtcStatsPeriod(EPON_OP_GET, &flag, &period), "tarvish::get_ctc_stats_period");
    return {flag != 0, period};
}

/** Throwing form of get_ctc_stats(std::uint8_t, const Ids &, Values &&, std::error_code &). */
template <class Ids, class Values>
void get_ctc_stats(std::uint8_t selector, const Ids &ids, Values &&values)
{
    detail::check(detail::ctc_stats(selector, ids, values), "tarvish::get_ctc_stats");
}

/** Throwing form of clear_ctc_stats(std::error_code &). */
inline void clear_ctc_stats()
{
    detail::check(eponStack_CtlClearCtcStats(), "tarvish::clear_ctc_stats");
}
#endif

/** @} */

/** @defgroup cpp_queues Queues and burst capacity */
/** @{ */

/** Set the queue byte of @p link; the driver reaches @p queue_table by address (eponStack_CtlCfgLinkQueue()). */
inline void set_link_queue(std::uint8_t link, void *queue_table, std::uint8_t value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlCfgLinkQueue(EPON_OP_SET, link, queue_table, &value), ec);
}

/**
 * @return the queue byte of @p link. The library stores it also when the
 * driver refuses, so on a refusal the error_code form returns the driver's byte.
 */
inline std::uint8_t get_link_queue(std::uint8_t link, void *queue_table, std::error_code &ec) noexcept
{
    std::uint8_t value = 0;
    detail::report(eponStack_CtlCfgLinkQueue(EPON_OP_GET, link, queue_table, &value), ec);
    return value;
}

/** Set up to 8 burst capacities, a contiguous range of std::uint16_t (eponStack_CtCfgBurstCap()). */
template <class Caps>
void set_burst_caps(std::uint8_t selector, const Caps &caps, std::error_code &ec) noexcept
{
    detail::report(detail::send_burst_caps(selector, caps), ec);
}

/** @return the burst capacities the driver answers. */
inline burst_caps get_burst_caps(std::uint8_t selector, std::error_code &ec) noexcept
{
    burst_caps caps{};
    detail::report(eponStack_CtCfgBurstCap(EPON_OP_GET, selector, caps.values.data(), &caps.count), ec);
    return caps;
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of set_link_queue(std::uint8_t, void *, std::uint8_t, std::error_code &). */
inline void set_link_queue(std::uint8_t link, void *queue_table, std::uint8_t value)
{
    detail::check(eponStack_CtlCfgLinkQueue(EPON_OP_SET, link, queue_table, &value), "tarvish::set_link_queue");
}

/** Throwing form of get_link_queue(std::uint8_t, void *, std::error_code &); a refusal loses the byte. */
inline std::uint8_t get_link_queue(std::uint8_t link, void *queue_table)
{
    std::uint8_t value = 0;
    detail::check(eponStack_CtlCfgLinkQueue(EPON_OP_GET, link, queue_table, &value), "tarvish::get_link_queue");
    return value;
}

/** Throwing form of set_burst_caps(std::uint8_t, const Caps &, std::error_code &). */
template <class Caps>
void set_burst_caps(std::uint8_t selector, const Caps &caps)
{
    detail::check(detail::send_burst_caps(selector, caps), "tarvish::set_burst_caps");
}

/** Throwing form of get_burst_caps(std::uint8_t, std::error_code &). */
inline burst_caps get_burst_caps(std::uint8_t selector)
{
    burst_caps caps{};
    detail::check(eponStack_CtCfgBurstCap(EPON_OP_GET, selector, caps.values.data(), &caps.count),
                  "tarvish::get_burst_caps");
    return caps;
}
#endif

/** @} */

/** @defgroup cpp_shapers Shapers */
/** @{ */

/** Add a shaper (eponStack_CtlCfgShaper() with @ref EPON_OP_SET). @return the driver's new id. */
inline std::uint8_t add_shaper(shaper values, std::error_code &ec) noexcept
{
    std::uint8_t id = 0;
    detail::report(eponStack_CtlCfgShaper(EPON_OP_SET, &values.first, &values.second, &values.third, &id), ec);
    return id;
}

/** @return the values of shaper @p id. */
inline shaper get_shaper(std::uint8_t id, std::error_code &ec) noexcept
{
    shaper values{};
    detail::report(eponStack_CtlCfgShaper(EPON_OP_GET, &values.first, &values.second, &values.third, &id), ec);
    return values;
}

/** Delete shaper @p id (eponStack_CtlDelShaper()). */
inline void delete_shaper(std::uint8_t id, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlDelShaper(id), ec);
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of add_shaper(shaper, std::error_code &). */
inline std::uint8_t add_shaper(shaper values)
{
    std::uint8_t id; // written by every success; a failure throws
    detail::check(eponStack_CtlCfgShaper(EPON_OP_SET, &values.first, &values.second, &values.third, &id),
                  "tarvish::add_shaper");
    return id;
}

/** Throwing form of get_shaper(std::uint8_t, std::error_code &). */
inline shaper get_shaper(std::uint8_t id)
{
    shaper values; // written in full by every success; a failure throws
    detail::check(eponStack_CtlCfgShaper(EPON_OP_GET, &values.first, &values.second, &values.third, &id),
                  "tarvish::get_shaper");
    return values;
}

/** Throwing form of delete_shaper(std::uint8_t, std::error_code &). */
inline void delete_shaper(std::uint8_t id)
{
    detail::check(eponStack_CtlDelShaper(id), "tarvish::delete_shaper");
}
#endif

/** @} */

/** @defgroup cpp_transmitter Transmitter */
/** @{ */

/** Transmit power (eponStack_CtlSetTxPower()). */
inline void set_tx_power(std::uint8_t selector, std::uint16_t value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlSetTxPower(selector, value), ec);
}

/** Laser enable (eponStack_CtlSetLaserEnable()). */
inline void set_laser_enable(std::uint8_t selector, std::uint8_t value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlSetLaserEnable(selector, value), ec);
}

/** Silence (eponStack_CtlSetSilence()). */
inline void set_silence(std::uint8_t selector, std::uint8_t value, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlSetSilence(selector, value), ec);
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of set_tx_power(std::uint8_t, std::uint16_t, std::error_code &). */
inline void set_tx_power(std::uint8_t selector, std::uint16_t value)
{
    detail::check(eponStack_CtlSetTxPower(selector, value), "tarvish::set_tx_power");
}

/** Throwing form of set_laser_enable(std::uint8_t, std::uint8_t, std::error_code &). */
inline void set_laser_enable(std::uint8_t selector, std::uint8_t value)
{
    detail::check(eponStack_CtlSetLaserEnable(selector, value), "tarvish::set_laser_enable");
}

/** Throwing form of set_silence(std::uint8_t, std::uint8_t, std::error_code &). */
inline void set_silence(std::uint8_t selector, std::uint8_t value)
{
    detail::check(eponStack_CtlSetSilence(selector, value), "tarvish::set_silence");
}
#endif

/** @} */

/** @defgroup cpp_keys Link encryption keys */
/** @{ */

/** @return the key-in-use value for @p selector (eponStack_CtlGetKeyInuse()). */
inline std::uint8_t get_key_inuse(std::uint8_t selector, std::error_code &ec) noexcept
{
    std::uint8_t value = 0;
    detail::report(eponStack_CtlGetKeyInuse(selector, &value), ec);
    return value;
}

/** Set the key mode (eponStack_CtlSetKeyMode()). */
inline void set_key_mode(std::uint8_t first, std::uint8_t second, std::uint16_t third, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlSetKeyMode(first, second, third), ec);
}

/**
 * Hand @p key to the driver by address (eponStack_CtlSetKeyData(), its
 * argument order); neither this layer nor the library copies or prints it.
 */
inline void set_key_data(std::uint8_t first, std::uint8_t second, std::uint8_t third, const key_material &key,
                         std::uint8_t fifth, std::error_code &ec) noexcept
{
    detail::report(eponStack_CtlSetKeyData(first, second, third, key.data(), fifth), ec);
}

#if defined(TARVISH_HPP_THROWS_)
/** Throwing form of get_key_inuse(std::uint8_t, std::error_code &). */
inline std::uint8_t get_key_inuse(std::uint8_t selector)
{
    std::uint8_t value = 0;
    detail::check(eponStack_CtlGetKeyInuse(selector, &value), "tarvish::get_key_inuse");
    return value;
}

/** Throwing form of set_key_mode(std::uint8_t, std::uint8_t, std::uint16_t, std::error_code &). */
inline void set_key_mode(std::uint8_t first, std::uint8_t second, std::uint16_t third)
{
    detail::check(eponStack_CtlSetKeyMode(first, second, third), "tarvish::set_key_mode");
}

/** Throwing form of set_key_data(std::uint8_t, std::uint8_t, std::uint8_t, const key_material &, std::uint8_t, std::error_code &). */
inline void set_key_data(std::uint8_t first, std::uint8_t second, std::uint8_t third, const key_material &key,
                         std::uint8_t fifth)
{
    detail::check(eponStack_CtlSetKeyData(first, second, third, key.data(), fifth), "tarvish::set_key_data");
}
#endif

/** @} */

} // namespace tarvish

#undef TARVISH_HPP_THROWS_

#endif /* TARVISH_HPP */
