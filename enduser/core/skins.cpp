/*
 * Picks a skin number by looking for known texts in the package model.
 */
#include "enduser/skins.h"

namespace enduser {

int SkinForPackageModel(std::string_view packageModel) {
    struct Rule { std::string_view text; int skin; };
    static constexpr Rule kRules[] = {{"WPK31", 167}, {"R40", 171}, {"RT40", 168}, {"TM12", 172}};
    int skin = kDefaultSkin;
    for (const Rule& rule : kRules) {
        // The loop runs on, so the last matching rule wins.
        if (packageModel.find(rule.text) != std::string_view::npos) skin = rule.skin;
    }
    return skin;
}

}  // namespace enduser
