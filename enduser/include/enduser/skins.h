#pragma once
// The wizard's skin pictures: 440 x 429 JPEGs, a default one and one per phone model.
#include <array>
#include <string_view>

namespace enduser {

inline constexpr int kSkinWidth = 440;
inline constexpr int kSkinHeight = 429;
inline constexpr int kDefaultSkin = 129;
inline constexpr std::array<int, 5> kSkinIds{129, 167, 168, 171, 172};

// The skin for a package's model text: "WPK31" 167, "R40" (and so "R40C") 171, "RT40" 168, "TM12"
// 172, tested in that order with a later match winning; the default skin when none matches.
int SkinForPackageModel(std::string_view packageModel);

}  // namespace enduser
