#pragma once
// A package of any kind made with the project's demo values: enciphered kinds signed with the
// demo key and the default cipher values (the settings must trust that key).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "package_builder.h"

namespace enginetest {

// The package's bytes behind prefix (a program's bytes), or nullopt with error set.
inline std::optional<mkpackage::Bytes> DemoValuesPackage(int kind, std::vector<mkpackage::Part> parts,
                                                         std::vector<mkpackage::Operation> operations,
                                                         const std::string& prefix, std::string* error) {
    mkpackage::PackageRecipe recipe;
    recipe.kind = kind;
    recipe.prefix = mkpackage::Bytes(prefix.begin(), prefix.end());
    recipe.parts = std::move(parts);
    recipe.operations = std::move(operations);
    recipe.version = "V1.0";
    recipe.aesKey = mkpackage::DefaultAesKey();
    recipe.aesIv = mkpackage::DefaultAesIv();
    recipe.rsaKeyPem = mkpackage::DemoKeyPath();
    return mkpackage::BuildPackage(recipe, error);
}

}  // namespace enginetest
