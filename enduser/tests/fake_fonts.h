#pragma once
// Font families per code page, given by the test instead of the system's font database.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "enduser/language.h"

namespace enduser_test {

class FakeFonts : public enduser::FontProvider {
public:
    explicit FakeFonts(std::map<int, std::vector<std::string>> families) : families_(std::move(families)) {}
    std::vector<std::string> FamiliesFor(int codePage) const override {
        const auto it = families_.find(codePage);
        return it == families_.end() ? std::vector<std::string>{} : it->second;
    }

private:
    std::map<int, std::vector<std::string>> families_;
};

}  // namespace enduser_test
