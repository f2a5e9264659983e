#pragma once
// Text helpers of the installer's core. Case is folded for ASCII letters only, as Windows folds
// the names and ids the installer compares, whatever the process's locale.
#include <string>

namespace driverinst::detail {

bool EqualNoCase(const std::string& a, const std::string& b);
std::string UpperAscii(std::string text);
// folder + "/" + name, without doubling a trailing "/"; name alone for an empty folder.
std::string JoinPath(const std::string& folder, const std::string& name);
// The path with the extension of its last component (after its last dot) replaced, or added
// when it has none, as _splitpath/_makepath would.
std::string ReplaceExtension(const std::string& path, const std::string& extension);

}  // namespace driverinst::detail
