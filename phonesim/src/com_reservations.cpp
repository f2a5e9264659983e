/*
 * One mutex-guarded table for the whole process maps a folder and COM number to the phone that
 * holds it: holding adds a row, releasing drops all rows of one phone, and a query walks the rows
 * of one folder.
 */
#include "com_reservations.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

namespace phonesim {
namespace {

struct Reservations {
    std::mutex mutex;
    std::map<std::pair<std::string, int>, const void*> owners;  // (port folder, COM number) -> phone
};

Reservations& Held() {
    static Reservations held;
    return held;
}

// One folder named two ways is still one folder.
std::string FolderKey(const std::string& dir) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(dir, ec);
    return ec ? dir : canonical.string();
}

}  // namespace

void HoldComNumber(const std::string& dir, int com, const void* owner) {
    std::pair<std::string, int> number{FolderKey(dir), com};
    auto& held = Held();
    std::lock_guard<std::mutex> lock(held.mutex);
    // emplace leaves an existing row alone, so the first holder keeps the number.
    held.owners.emplace(std::move(number), owner);
}

void ReleaseComNumbers(const void* owner) {
    auto& held = Held();
    std::lock_guard<std::mutex> lock(held.mutex);
    std::erase_if(held.owners, [owner](const auto& entry) { return entry.second == owner; });
}

std::set<int> ComNumbersHeldByOthers(const std::string& dir, const void* owner) {
    const std::string key = FolderKey(dir);
    auto& held = Held();
    std::lock_guard<std::mutex> lock(held.mutex);
    std::set<int> numbers;
    // Rows sort by folder, then by number, so the rows of one folder are adjacent: start at number
    // 0 and stop at the first other folder.
    for (auto it = held.owners.lower_bound({key, 0}); it != held.owners.end() && it->first.first == key; ++it)
        if (it->second != owner) numbers.insert(it->first.second);
    return numbers;
}

}  // namespace phonesim
