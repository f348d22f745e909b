/*
 * Words the violations that the inline read() and write() of MmioDevice record; whether the access
 * is still served is decided there.
 */
#include "core/mmio.hpp"

#include "core/text.hpp"

namespace vsim {

std::string MmioDevice::offset_text(const char* head, std::uint32_t offset) { return head + hex(offset, 2); }

void MmioDevice::narrow(std::uint32_t offset, unsigned size, bool is_write) {
  std::string taken;
  // Goes from narrow to wide, so a widths mask of 6 gives "half-words and words".
  for (std::uint8_t w : {AccessRules::kBytes, AccessRules::kHalfWords, AccessRules::kWords}) {
    if (!(rules_.widths & w)) continue;
    if (!taken.empty()) taken += " and ";
    taken += w == AccessRules::kBytes ? "bytes" : w == AccessRules::kHalfWords ? "half-words" : "words";
  }
  const char* what = size == 1 ? (is_write ? "byte write at offset " : "byte read at offset ")
                               : (is_write ? "half-word write at offset " : "half-word read at offset ");
  // Only a write is called ignored, since read() goes on to serve_read() after this returns.
  violation(offset_text(what, offset) + (is_write ? " ignored: " : ": ") + instance_.name + " takes " + taken);
}

}  // namespace vsim
