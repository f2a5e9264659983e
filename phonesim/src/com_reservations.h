#pragma once
// COM numbers held for the phones of this process that are away and will come back under them,
// as Windows keeps a device's numbers while it is unplugged: no other phone takes them meanwhile.
#include <set>
#include <string>

namespace phonesim {

// Holds com in dir for owner (a phone); a number already held by another stays theirs.
void HoldComNumber(const std::string& dir, int com, const void* owner);
// Gives back every number owner holds.
void ReleaseComNumbers(const void* owner);
// The numbers in dir held by phones other than owner.
std::set<int> ComNumbersHeldByOthers(const std::string& dir, const void* owner);

}  // namespace phonesim
