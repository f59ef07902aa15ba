// The gets that `status` shares with the family commands: each family file
// asks the driver and names the answer in one place.
#ifndef TARVISHCTL_FAMILIES_HPP
#define TARVISHCTL_FAMILIES_HPP

#include <array>
#include <cstdint>

#include "commands.hpp"
#include "tool.hpp"

namespace tarvishctl {

/* Link status */
Answer<std::uint16_t> getLlid(std::uint8_t link);
Answer<std::uint8_t> getMpcp(std::uint8_t link);
Value llidValue(std::uint16_t llid);

/* Pers block */
using PersBlock = std::array<std::uint8_t, TARVISH_PERS_BLOCK_SIZE>;
Answer<PersBlock> getPers();
Facts persFields(const PersBlock &block); // every named field, by name

/* Scalar settings */
struct Fec {
    std::uint8_t link, upstream, downstream;
};
struct Holdover {
    std::uint8_t value8;
    std::uint16_t value16;
};
Answer<Fec> getFec(std::uint8_t link);
Answer<Holdover> getHoldover();
Facts fecFacts(const Fec &fec);
Facts holdoverFacts(const Holdover &h);

/* CTC performance statistics */
struct Period {
    bool enabled;
    std::uint32_t period;
};
Answer<Period> getPeriod();
Facts periodFacts(const Period &p);

} // namespace tarvishctl

#endif
